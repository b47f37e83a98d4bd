// The look before the decode: a file's first bytes as the typed mode would
// decode them, as a hex dump, and which modes make them start like a
// well-known kind of file. Only the first bytes are read; nothing is written.
import { keys_of_small_modes, xor_copy } from "./core.js";
import { messages } from "./messages.js";

export const look_length = 256;

// Returns the first look_length bytes of |source| (a file handle or a
// File) as a Uint8Array, or null where the file cannot be read.
export async function read_first_bytes(source) {
  try {
    const file = source.getFile ? await source.getFile() : source;
    return new Uint8Array(await file.slice(0, look_length).arrayBuffer());
  } catch (error) {
    return null;
  }
}

const hex2 = (b) => b.toString(16).padStart(2, "0");

// Returns |bytes| as xxd shows them: per row of 16 the offset, the bytes
// in pairs, and the printable ASCII characters (a dot for every other).
export function hex_dump(bytes) {
  const rows = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    let hex = "";
    let text = "";
    for (let i = 0; i < 16; i++) {
      hex += i < row.length ? hex2(row[i]) : "  ";
      if (i % 2 === 1 && i < 15) hex += " ";
      if (i < row.length) text += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : ".";
    }
    rows.push(`${at.toString(16).padStart(8, "0")}: ${hex}  ${text}`);
  }
  return rows.join("\n");
}

const ascii = (text) => Array.from(text, (c) => c.charCodeAt(0));
const starts = (bytes, signature, at = 0) =>
  bytes.length >= at + signature.length && signature.every((b, i) => b === bytes[at + i]);

// Returns whether |bytes|, the start of a file, are UTF-8 text: well-formed
// (a character cut off at the end aside, where the file goes on), with no
// control character but tab, line feed, form feed and carriage return.
function is_utf8_text(bytes, whole) {
  if (bytes.length === 0) return false;
  let text = null;
  for (let cut = 0; cut <= (whole ? 0 : 3) && text === null; cut++) {
    try {
      text = new TextDecoder("utf-8", { fatal: true }).decode(bytes.subarray(0, bytes.length - cut));
    } catch (error) {
      // Not well-formed so far; perhaps a character cut off at the end.
    }
  }
  return text !== null && !/[\x00-\x08\x0b\x0e-\x1f\x7f]/.test(text);
}

// Markup: optional byte order mark and white space, then an XML
// declaration, a doctype or an <html> tag.
function is_markup(bytes) {
  let at = starts(bytes, [0xef, 0xbb, 0xbf]) ? 3 : 0;
  while (at < bytes.length && [0x20, 0x09, 0x0a, 0x0d].includes(bytes[at])) at++;
  const head = String.fromCharCode(...bytes.subarray(at, at + 14)).toLowerCase();
  return head.startsWith("<?xml") || head.startsWith("<!doctype html") || head.startsWith("<html");
}

// The kinds a hint names, each by how its files start; the first that
// fits is named, so text comes last.
const kinds = [
  ["a PNG image", (b) => starts(b, [0x89, ...ascii("PNG\r\n\x1a\n")])],
  ["a JPEG image", (b) => starts(b, [0xff, 0xd8, 0xff])],
  ["a GIF image", (b) => starts(b, ascii("GIF87a")) || starts(b, ascii("GIF89a"))],
  ["a ZIP archive", (b) => starts(b, ascii("PK\x03\x04")) || starts(b, ascii("PK\x05\x06"))],
  ["a PDF document", (b) => starts(b, ascii("%PDF-"))],
  ["gzip data", (b) => starts(b, [0x1f, 0x8b, 0x08])],
  ["RIFF data (WAV, AVI, WebP)", (b) => starts(b, ascii("RIFF")) && b.length >= 12],
  ["an Ogg stream", (b) => starts(b, ascii("OggS\0"))],
  ["XML or HTML", is_markup],
  ["UTF-8 text", (b, whole) => is_utf8_text(b, whole)],
];

// Returns the kind of file that |bytes| start like, or null. |whole| says
// they are the whole file.
export function kind_of(bytes, whole) {
  for (const [name, fits] of kinds) if (fits(bytes, whole)) return name;
  return null;
}

// Names a group of modes that select one key, among |all| the modes tried.
function name_modes(modes, all) {
  if (modes.length === 1) return messages.one_mode(modes[0]);
  return messages.modes_but(modes[0], all.filter((m) => !modes.includes(m)));
}

// Returns the hint for the first bytes |bytes| (the whole file where
// |whole|): which modes make them start like a known kind of file.
export function mode_hint(bytes, whole) {
  if (bytes.length === 0) return messages.hint_empty;
  const groups = keys_of_small_modes();
  const all = groups.flatMap((g) => g.modes);
  const fits = [];
  for (const { key, modes } of groups) {
    const decoded = xor_copy(bytes, key);
    const kind = decoded && kind_of(decoded, whole);
    if (kind) fits.push(messages.hint_fits(name_modes(modes, all), kind));
  }
  if (fits.length === 0) return messages.hint_none;
  const text = fits.join("; ");
  return `${text[0].toUpperCase()}${text.slice(1)}.`;
}
