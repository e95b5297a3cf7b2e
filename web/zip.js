'use strict';
// "Download all": a zip archive of stored members written by fflate (bundled before this
// script, the version web/package-lock.json names). Each member is marked as made on Unix
// with UTF-8 names, so that Info-ZIP's unzip, Python's zipfile and 7-Zip all read a name such
// as "café ☃.raw" as it is; fflate adds the zip64 fields an archive past 4 GiB needs.

// `members` are {name, blob, comment}; the archive is a Blob of the chunks fflate gives.
async function zipArchive(members, when = new Date()) {
  const chunks = [];
  let failure = null;
  const archive = new fflate.Zip((error, chunk) => {
    if (error) failure = error;
    else chunks.push(chunk);
  });
  for (const { name, blob, comment } of members) {
    const member = new fflate.ZipPassThrough(name);
    member.os = 3;  // Unix: no code page conversion of the name
    member.attrs = 0o100644 << 16 >>> 0;  // a regular file, rw-r--r--
    member.mtime = when;
    if (comment) member.comment = comment;
    archive.add(member);
    member.push(new Uint8Array(await blob.arrayBuffer()), true);
    if (failure) throw failure;
  }
  archive.end();
  if (failure) throw failure;
  return new Blob(chunks, { type: 'application/zip' });
}
