// What the Firefox tests and benchmark share: Debian's firefox-esr started
// headless on a new profile that keeps to itself, driven through WebDriver
// BiDi by bidi.mjs, and the page opened in it.
import fs from "node:fs";
import path from "node:path";

import { launch as launch_browser } from "./bidi.mjs";

// The profile's preferences. The browser makes no request of its own (no
// updates, experiments, telemetry, remote settings, safe-browsing lists,
// connectivity or captive-portal checks, DNS over HTTPS, prefetching), shows
// no first-run or start page, and saves every download straight into
// |downloads| under the name the page gives, without asking.
function preferences(downloads) {
  return {
    "app.update.disabledForTesting": true,
    "app.update.auto": false,
    "app.normandy.enabled": false,
    "app.normandy.api_url": "",
    "app.shield.optoutstudies.enabled": false,
    "messaging-system.rsexperimentloader.enabled": false,
    "datareporting.policy.dataSubmissionEnabled": false,
    "datareporting.healthreport.uploadEnabled": false,
    "toolkit.telemetry.enabled": false,
    "toolkit.telemetry.unified": false,
    "toolkit.telemetry.server": "",
    "services.settings.server": "data:,#remote-settings-dummy/v1",
    "extensions.update.enabled": false,
    "extensions.getAddons.cache.enabled": false,
    "extensions.systemAddon.update.enabled": false,
    "extensions.blocklist.enabled": false,
    "browser.safebrowsing.malware.enabled": false,
    "browser.safebrowsing.phishing.enabled": false,
    "browser.safebrowsing.downloads.enabled": false,
    "browser.safebrowsing.downloads.remote.enabled": false,
    "browser.safebrowsing.blockedURIs.enabled": false,
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.safebrowsing.provider.google.updateURL": "",
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "network.captive-portal-service.enabled": false,
    "network.connectivity-service.enabled": false,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": true,
    "network.prefetch-next": false,
    "network.predictor.enabled": false,
    "network.http.speculative-parallel-limit": 0,
    "browser.region.network.url": "",
    "browser.region.update.enabled": false,
    "browser.search.update": false,
    "media.gmp-manager.url": "",
    "media.gmp-manager.chromium-update-url": "",
    "media.gmp-widevinecdm.allow-chromium-update": false,
    "media.gmp-provider.enabled": false,
    "media.gmp-gmpopenh264.enabled": false,
    "media.gmp-widevinecdm.enabled": false,
    "media.gmp-widevinecdm.visible": false,
    "media.eme.enabled": false,
    "dom.push.connection.enabled": false,
    "identity.fxaccounts.enabled": false,
    "extensions.pocket.enabled": false,
    "browser.discovery.enabled": false,
    "browser.translations.enable": false,
    "browser.ml.enable": false,
    "browser.topsites.contile.enabled": false,
    "browser.newtabpage.enabled": false,
    "browser.newtab.preload": false,
    "browser.startup.page": 0,
    "browser.startup.homepage": "about:blank",
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "about:blank",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": false,
    "browser.shell.checkDefaultBrowser": false,
    "browser.download.folderList": 2,
    "browser.download.dir": downloads,
    "browser.download.useDownloadDir": true,
    "browser.download.start_downloads_in_tmp_dir": false,
    "browser.download.always_ask_before_handling_new_types": false,
    "browser.download.alwaysOpenPanel": false,
    "browser.download.panel.shown": true,
  };
}

// Starts Firefox (|args.firefox|) headless with a new profile, home and
// downloads folder under |scratch|. Resolves to {browser, downloads}.
export async function launch(args, scratch) {
  const root = fs.mkdtempSync(path.join(scratch, "firefox-"));
  const [profile, home, downloads] = ["profile", "home", "downloads"].map((name) => {
    const dir = path.join(root, name);
    fs.mkdirSync(dir);
    return dir;
  });
  // A home of its own, so that nothing is read from or left in the
  // caller's (CI runs as root, whose home may not even be set).
  const browser = await launch_browser({
    executablePath: args.firefox, profile, prefs: preferences(downloads),
    env: { HOME: home, MOZ_CRASHREPORTER_DISABLE: "1",
           MOZ_REMOTE_SETTINGS_DEVTOOLS: "1" }, timeout: 600000,
  });
  return { browser, downloads };
}

// Opens |url| in a new tab and waits until the page's module is ready.
// |before| runs with the tab before the page loads.
export async function open_page(browser, url, before) {
  const page = await browser.newPage();
  if (before) await before(page);
  await page.goto(url);
  await page.waitFor(() => document.documentElement.dataset.ready === "true");
  return page;
}
