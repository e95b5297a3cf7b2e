'use strict';
// "Download all": a zip archive of stored members, the few lines the format needs for that
// (no compression, no zip64): far smaller than any library, and checked with unzip -t.
const zipCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function zipCrc32(bytes) {
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = zipCrcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// `members` are {name, blob}; the archive is a Blob made of the members' own blobs and the
// headers between them. Throws when the archive would need zip64.
async function storedZip(members, when = new Date()) {
  const time = (when.getHours() << 11) | (when.getMinutes() << 5) | (when.getSeconds() >> 1);
  const date = (Math.max(when.getFullYear() - 1980, 0) << 9) | ((when.getMonth() + 1) << 5) | when.getDate();
  const record = (size, fill) => {
    const bytes = new Uint8Array(size);
    fill(new DataView(bytes.buffer), bytes);
    return bytes;
  };
  const parts = [];
  const directory = [];
  let offset = 0;
  if (members.length > 0xfffe) throw new Error('too many files for one archive');
  for (const { name, blob } of members) {
    const encoded = new TextEncoder().encode(name);
    const crc = zipCrc32(new Uint8Array(await blob.arrayBuffer()));
    const size = blob.size;
    // Fields shared by the local header (from offset 4) and the central one (from offset 6).
    const common = (view, at) => {
      view.setUint16(at, 10, true);  // version needed: stored members
      view.setUint16(at + 2, 0x0800, true);  // the name is UTF-8
      view.setUint16(at + 4, 0, true);  // stored
      view.setUint16(at + 6, time, true);
      view.setUint16(at + 8, date, true);
      view.setUint32(at + 10, crc, true);
      view.setUint32(at + 14, size, true);
      view.setUint32(at + 18, size, true);
      view.setUint16(at + 22, encoded.length, true);
    };
    if (offset + 30 + encoded.length + size > 0xffffffff) throw new Error('too large for one archive');
    parts.push(record(30 + encoded.length, (view, bytes) => {
      view.setUint32(0, 0x04034b50, true);
      common(view, 4);
      bytes.set(encoded, 30);
    }), blob);
    directory.push(record(46 + encoded.length, (view, bytes) => {
      view.setUint32(0, 0x02014b50, true);
      view.setUint16(4, 20, true);  // made by: MS-DOS attributes, version 2.0
      common(view, 6);
      view.setUint32(42, offset, true);
      bytes.set(encoded, 46);
    }));
    offset += 30 + encoded.length + size;
  }
  const directorySize = directory.reduce((sum, entry) => sum + entry.length, 0);
  if (offset + directorySize > 0xffffffff) throw new Error('too large for one archive');
  const end = record(22, (view) => {
    view.setUint32(0, 0x06054b50, true);
    view.setUint16(8, members.length, true);
    view.setUint16(10, members.length, true);
    view.setUint32(12, directorySize, true);
    view.setUint32(16, offset, true);
  });
  return new Blob([...parts, ...directory, end], { type: 'application/zip' });
}
