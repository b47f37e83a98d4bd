// The mode field's readout (the key byte that the typed mode selects) and
// the preview: the first chosen file's first bytes as that mode decodes
// them, and the modes that make them start like a known kind of file.
import { read_mode, xor_copy } from "./core.js";
import { hex_dump, look_length, mode_hint, read_first_bytes } from "./first_bytes.js";
import { messages } from "./messages.js";

const mode_input = document.getElementById("mode");
const key_line = document.getElementById("key");
const preview = document.getElementById("preview");
const hint = document.getElementById("hint");
let look = null;   // the first bytes of the file shown in the preview

// Returns the text in the mode field.
export const mode_text = () => mode_input.value;

function show_look() {
  if (look === null) {
    preview.textContent = "";
    hint.textContent = "";
    return;
  }
  const read = read_mode(mode_input.value);
  const bytes = read && xor_copy(look.bytes, read.key);
  preview.textContent = bytes ? hex_dump(bytes) : "";
  hint.textContent = messages.hint(look.name, mode_hint(look.bytes, look.whole));
}

// Shows the key and the preview for the text in the mode field.
export function show_key() {
  const read = read_mode(mode_input.value);
  key_line.textContent = read ? messages.key(read.mode, read.key) : "";
  show_look();
}

// Puts |text| in the mode field, as a person typing it would.
export function set_mode(text) {
  mode_input.value = String(text);
  show_key();
}

// Reads the first bytes of |entry| ({path, handle} or {path, file}; none:
// no file) for the preview, and shows them.
export async function load_look(entry) {
  if (!entry) {
    look = null;
  } else {
    const source = entry.handle ?? entry.file;
    const bytes = await read_first_bytes(source);
    const size = entry.file ? entry.file.size : await entry.handle.getFile().then((f) => f.size, () => -1);
    look = bytes && { name: entry.path, bytes, whole: size >= 0 && size <= look_length };
  }
  show_look();
}

// Follows the mode field as it is typed in.
export function start_preview() {
  mode_input.addEventListener("input", show_key);
}
