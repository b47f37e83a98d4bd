// The page's entry: where the core compiles, the controls, the preview and
// the interface for scripts are started and the page is marked ready;
// where it does not, the page says so and does nothing more.
import { core } from "./core.js";
import { start_controls, update_buttons } from "./controls.js";
import { messages } from "./messages.js";
import { show_key, start_preview } from "./preview.js";
import { start_scripting } from "./scripting.js";

if (!core) {
  document.getElementById("message").textContent = messages.no_core;
  throw new Error("the core does not compile here");
}
start_controls();
start_preview();
start_scripting();
// test build {
// The core itself, for tests and benchmarks that hold it against the tool.
window.dorvDecCore = core;
// test build }
show_key();
update_buttons();
document.documentElement.dataset.ready = "true";
