// The folder walk: which files of a folder a run takes.

// Returns the files under |directory| (a FileSystemDirectoryHandle) as
// [{path, handle}], path relative to it with "/" between the parts, sorted
// by path: those in its subfolders too where |subfolders|, and only those
// whose name ends in |suffix| where it is not empty (as typed: ".dat"
// takes "a.dat" but not "a.DAT"). A subfolder that cannot be listed is
// left out; so are entries that are neither files nor folders.
export async function walk_folder(directory, { subfolders = false, suffix = "" } = {}) {
  const found = [];
  const visit = async (folder, prefix) => {
    const entries = [];
    try {
      for await (const entry of folder.values()) entries.push(entry);
    } catch (error) {
      return;
    }
    for (const entry of entries) {
      const path = prefix + entry.name;
      if (entry.kind === "file") {
        if (entry.name.endsWith(suffix)) found.push({ path, handle: entry });
      } else if (entry.kind === "directory" && subfolders) {
        await visit(entry, `${path}/`);
      }
    }
  };
  await visit(directory, "");
  return found.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}
