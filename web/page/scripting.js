// The interface for scripts: the paths the controls take, as functions on
// window. Each decodes with |mode_text| read as the command line reads it
// (and shown in the mode field), and resolves to the tool's message lines
// ("" on success). Each rejects while a decode is under way, leaving that
// one alone.
import { choose, chosen_entries, decode_chosen, set_folder_options } from "./controls.js";
import { messages } from "./messages.js";
import { set_mode } from "./preview.js";
import { busy } from "./run.js";

const not_busy = () => {
  if (busy()) throw new Error(messages.busy);
};

export function start_scripting() {
  // The file behind |handle|, in place: one line.
  window.decodeFileHandle = async (handle, mode_text) => {
    not_busy();
    await choose({ sources: [handle] });
    set_mode(mode_text);
    return (await decode_chosen(mode_text))[0];
  };
  // The files behind |handles|, one after another: a line for each, in order.
  window.decodeFileHandles = async (handles, mode_text) => {
    not_busy();
    await choose({ sources: [...handles] });
    set_mode(mode_text);
    return decode_chosen(mode_text);
  };
  // The files of the folder behind |handle| that {subfolders, suffix} take,
  // set in the controls as a person would: [{path, line}], sorted by path.
  window.decodeDirectoryHandle = async (handle, mode_text, { subfolders = false, suffix = "" } = {}) => {
    not_busy();
    set_folder_options({ subfolders, suffix });
    await choose({ sources: [handle] });
    set_mode(mode_text);
    const entries = chosen_entries();
    const lines = await decode_chosen(mode_text);
    return entries.map((entry, i) => ({ path: entry.path, line: lines[i] }));
  };
}
