// What a choice comes to: the files that the picked or dropped handles
// reach, each once, or the Files given; and the note that names them.
import { walk_folder } from "./folder_walk.js";
import { messages } from "./messages.js";

// Whether a file reached at |path| within one source and one reached at
// |other| within another can be the same file: a handle is the file at a
// place, so the same file is reached at the same place, and the shorter of
// the two paths is then the end of the longer (a folder and one of its own
// subfolders or files, or the same folder twice).
function may_be_same(path, other) {
  const [shorter, longer] = path.length <= other.length ? [path, other] : [other, path];
  return shorter === longer || longer.endsWith(`/${shorter}`);
}

// Returns the name of the file behind |handle| within the first of the
// folder handles among |sources| that holds it, else its own name. A drop
// names two of its items of the same name apart ("a.dat" and "a
// (1).dat"); a file's own name is the end of its path within a chosen
// folder that holds it, which only the folder can tell.
async function own_name(handle, sources) {
  for (const folder of sources.filter((s) => s.kind === "directory")) {
    const inside = await folder.resolve(handle).catch(() => null);
    if (inside?.length > 0) return inside.at(-1);
  }
  return handle.name;
}

// Returns the files that |sources| come to, [{path, handle}]: each file
// handle, and the files in each folder handle that |options|
// ({subfolders, suffix}, as folder_walk takes them) take (paths within a
// folder that is the only source are relative to it). Each file comes
// once, where it is first reached, however many of the sources reach it:
// a file decoded twice would be left as it was.
export async function expand(sources, options) {
  const entries = [];
  // The files taken so far by name, each with its path within its source.
  const taken = new Map();
  const folders = [];
  for (const [index, source] of sources.entries()) {
    let found;
    if (source.kind === "file") {
      found = [{ path: await own_name(source, sources), handle: source, shown: source.name }];
    } else {
      // The same folder again adds nothing, and is not walked again.
      let again = false;
      for (const folder of folders) again ||= await folder.isSameEntry(source).catch(() => false);
      if (again) continue;
      folders.push(source);
      found = await walk_folder(source, options);
    }
    const prefix = source.kind === "file" || sources.length === 1 ? "" : `${source.name}/`;
    for (const { path, handle, shown = path } of found) {
      // Only files of the same name reached through other sources are asked
      // about: within one source each file has a place of its own, so a
      // folder of many files costs no trip to the browser.
      const name = path.slice(path.lastIndexOf("/") + 1);
      const same_name = taken.get(name) ?? [];
      let seen = false;
      for (const other of same_name) {
        if (other.source !== index && may_be_same(path, other.path) &&
            await handle.isSameEntry(other.handle).catch(() => false)) {
          seen = true;
          break;
        }
      }
      if (seen) continue;
      same_name.push({ source: index, path, handle });
      taken.set(name, same_name);
      entries.push({ path: prefix + shown, handle });
    }
  }
  return entries;
}

// Returns the files of |files| (Files given, offered as downloads) as
// [{path, file}].
export const given = (files) => files.map((file) => ({ path: file.name, file }));

// Returns the note that names the choice of |entries| from |sources|
// (handles; none where |downloads|, Files given).
export function chosen_note(sources, entries, downloads) {
  const folder = sources.length === 1 && sources[0].kind === "directory" ? sources[0].name : null;
  const names = messages.names(entries);
  return folder !== null && entries.length === 0 ? messages.nothing_taken(folder)
    : entries.length === 0 ? messages.no_choice
    : downloads ? (entries.length === 1 ? messages.one_download(names) : messages.several_downloads(names))
    : messages.in_place(folder, names);
}
