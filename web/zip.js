'use strict';
// "Download all": a zip archive of stored members written by fflate (bundled before this
// script, the version web/package-lock.json names). Each member is marked as made on Unix
// with its UTF-8 name, so that Info-ZIP's unzip, Python's zipfile and 7-Zip all read a name
// such as "café ☃.raw" as it is. The whole archive is written at once, so that every local
// header holds its sizes (7-Zip reports a stored member whose sizes follow it as a header
// error); fflate adds the zip64 records past 65,535 members or 4 GiB.

// `members` are {name, blob, comment} with distinct names; the archive is a Blob.
async function zipArchive(members, when = new Date()) {
  const files = {};
  for (const { name, blob, comment } of members) {
    const options = { level: 0, os: 3, attrs: (0o100644 << 16) >>> 0, mtime: when };
    if (comment) options.comment = comment;
    files[name] = [new Uint8Array(await blob.arrayBuffer()), options];
  }
  return new Blob([fflate.zipSync(files)], { type: 'application/zip' });
}
