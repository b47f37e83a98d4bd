// What the Firefox tests and benchmark share: Debian's firefox-esr started
// headless on a new profile that keeps to itself, driven through WebDriver
// BiDi by puppeteer-core, and the page opened in it. The browser and its
// tabs are offered through the few calls the tests and the benchmark make
// (Browser and Page below), each on puppeteer-core's own.
import fs from "node:fs";
import path from "node:path";

import { puppeteer } from "./common.mjs";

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

// An expression for the first element matching |selector|; it throws in
// the page if there is none, so that a missing element fails where it is
// looked for.
const element = (selector) =>
  `((s) => { const e = document.querySelector(s); ` +
  `if (!e) throw new Error("no element matches " + s); return e; })(${JSON.stringify(selector)})`;

// One tab, on puppeteer-core's page (|puppeteer|, for anything more).
class Page {
  constructor(page) {
    this.puppeteer = page;
  }

  // Loads |url| and resolves once its document has loaded.
  async goto(url) {
    await this.puppeteer.goto(url, { waitUntil: "load" });
  }

  async reload() {
    await this.puppeteer.reload({ waitUntil: "load" });
  }

  // Evaluates |fn| in the page: a string as an expression, a function
  // called with |args| (which must be JSON). Waits for a promise it
  // returns, and resolves to the result; throws what the page threw. Runs
  // as a person's act (user activation), as a click does.
  evaluate(fn, ...args) {
    return this.puppeteer.evaluate(fn, ...args);
  }

  // Evaluates |fn| every |polling| ms until it gives a truthy value, which
  // it resolves to. Polled from here through evaluate(), which answers in
  // about a millisecond where the value is there already; puppeteer-core's
  // waitForFunction took about 50 ms over BiDi even then.
  async waitFor(fn, { polling = 50, timeout = 30000 } = {}, ...args) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, ...args);
      if (value) return value;
      if (Date.now() >= deadline)
        throw new Error(`waiting for ${String(fn).slice(0, 200)}: not within ${timeout / 1000} s`);
      await new Promise((resolve) => setTimeout(resolve, polling));
    }
  }

  // Sets the files of the <input type=file> matching |selector|, as a
  // person choosing them would: the browser fires its input and change
  // events.
  async setFiles(selector, files) {
    const input = await this.puppeteer.$(selector);
    if (!input) throw new Error(`no element matches ${selector}`);
    try {
      await input.uploadFile(...files.map((file) => path.resolve(file)));
    } finally {
      await input.dispose();
    }
  }

  // A left click at the middle of the element, through the browser's own
  // mouse input, as a person's click.
  async click(selector) {
    await this.puppeteer.click(selector);
  }

  // Empties the field matching |selector|, focuses it and types |text|
  // into it key by key through the browser's own keyboard input.
  async type(selector, text) {
    await this.evaluate(`${element(selector)}.value = ""; ${element(selector)}.focus()`);
    await this.puppeteer.keyboard.type(text);
  }

  // Runs |fn| in every document this page loads from now on, before the
  // document's own scripts.
  async addPreloadScript(fn) {
    await this.puppeteer.evaluateOnNewDocument(fn);
  }

  async close() {
    await this.puppeteer.close();
  }
}

// The browser, on puppeteer-core's (|puppeteer|). Its on() hears the
// protocol's own events, as the browser sends them, on puppeteer-core's
// connection: the downloads' and the network's, which puppeteer-core's
// pages do not pass on whole.
class Browser {
  constructor(browser) {
    this.puppeteer = browser;
    this.connection = browser.connection;
    if (!this.connection?.send || !this.connection?.on)
      throw new Error("puppeteer-core's browser offers no BiDi connection here");
  }

  process() {
    return this.puppeteer.process();
  }

  on(event, listener) {
    this.connection.on(event, listener);
  }

  // Asks for the events named in |events| (a module such as "network", or
  // one event) from every browsing context.
  async subscribe(events) {
    await this.connection.send("session.subscribe", { events });
  }

  // A new tab, ready to navigate.
  async newPage() {
    return new Page(await this.puppeteer.newPage());
  }

  async close() {
    await this.puppeteer.close();
  }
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
  // puppeteer-core writes the preferences, after its own, into the
  // profile's user.js, and starts the browser with --headless and
  // --remote-debugging-port=0.
  const browser = await puppeteer().launch({
    browser: "firefox", executablePath: args.firefox, headless: true,
    userDataDir: profile, extraPrefsFirefox: preferences(downloads), args: ["--no-remote"],
    env: { ...process.env, HOME: home, MOZ_CRASHREPORTER_DISABLE: "1",
           MOZ_REMOTE_SETTINGS_DEVTOOLS: "1" },
    defaultViewport: null, protocolTimeout: 600000,
  });
  return { browser: new Browser(browser), downloads };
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
