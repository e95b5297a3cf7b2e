// Converts one file as its stream delivers it: the header first, then each chunk of the
// stream as soon as the frames it reads have arrived, handed to the page at once. The
// module keeps only the frames a later chunk still reads, so that the page holds the output
// (there) and small buffers only. A second worker, started with this one, reads the file
// meanwhile, so that its bytes keep arriving while this one converts.
'use strict';
const kMaxImage = 2 ** 31 - 1;
// The most bytes the reading worker hands over before this one has taken them.
const kAhead = 8 << 20;
const kPiece = 1 << 20;
const kProgressStep = 1 / 64;
const kStage = { header: 0, converting: 1, refused: 2, done: 3 };

// Whatever fails unforeseen (the browser refusing memory, say) still ends the row, so that
// the next file is converted.
onmessage = async ({ data }) => {
  try {
    await convert(data);
  } catch (error) {
    postMessage({ kind: 'broken', message: String(error) });
  }
};

// The reading worker's script: the file's own stream, handed on in pieces of kPiece bytes
// as they fill, no more than kAhead bytes ahead of those taken; then the end, or that the
// stream failed. Where the stream can fill buffers of its reader's own, the pieces are the
// same few buffers, given back once taken, so that no memory is left for collection.
async function readAhead() {
  const file = await new Promise((resolve) => {
    onmessage = ({ data }) => resolve(data.file);
  });
  let ahead = 0;
  let taken = null;
  const spare = [];
  onmessage = ({ data }) => {
    ahead -= data.taken;
    if (data.buffer) spare.push(data.buffer);
    if (taken && ahead < kAhead) taken();
  };
  const hand = async (piece) => {
    ahead += piece.byteLength;
    postMessage({ piece }, [piece.buffer]);
    if (ahead >= kAhead) await new Promise((resolve) => { taken = resolve; });
    taken = null;
  };
  try {
    let reader = null;
    try {
      reader = file.stream().getReader({ mode: 'byob' });
    } catch {
      reader = file.stream().getReader();
      for (let next; !(next = await reader.read()).done;) await hand(next.value);
      postMessage({ done: true });
      return;
    }
    for (let ended = false; !ended;) {
      let buffer = spare.pop() || new ArrayBuffer(kPiece);
      let filled = 0;
      while (filled < kPiece) {
        const { done, value } = await reader.read(new Uint8Array(buffer, filled, kPiece - filled));
        buffer = value.buffer;  // the same memory, handed back
        if (done) {
          ended = true;
          break;
        }
        filled += value.byteLength;
      }
      if (filled > 0) await hand(new Uint8Array(buffer, 0, filled));
    }
    postMessage({ done: true });
  } catch {
    postMessage({ failed: true });
  }
}

// The reading worker, started with this one so that it is ready when the file comes. It is
// made from a script of its own: a page opened from a file has no origin that would let it
// load this one again.
const readingUrl = URL.createObjectURL(
  new Blob([`'use strict';\nconst kAhead = ${kAhead};\nconst kPiece = ${kPiece};\n(${readAhead})();`],
           { type: 'text/javascript' }));
let readingWorker = new Worker(readingUrl);

// The file's pieces as a reading worker hands them over, through read() and cancel() as
// a stream's reader gives them, and release() to give each back once it has been taken.
// The first file goes to the worker started with this one; any later one (the same file
// from a later byte on) to one started for it.
function readInWorker(file) {
  const worker = readingWorker || new Worker(readingUrl);
  readingWorker = null;
  const arrived = [];
  let waiting = null;
  worker.onmessage = ({ data }) => {
    arrived.push(data);
    if (waiting) waiting();
  };
  worker.postMessage({ file });
  return {
    async read() {
      while (arrived.length === 0) await new Promise((resolve) => { waiting = resolve; });
      waiting = null;
      const next = arrived.shift();
      if (next.failed) throw new Error('the file could not be read');
      if (next.done) return { done: true };
      return { done: false, value: next.piece };
    },
    release(piece) {
      worker.postMessage({ taken: piece.byteLength, buffer: piece.buffer }, [piece.buffer]);
    },
    cancel() {
      worker.terminate();
    },
  };
}

// Converts and draws part `part` of `parts` of the file's stream (see page_open): the
// header from the file's first byte, then the share's bytes from where they start; or,
// given the `format` the first share's header gave, the share's bytes alone.
async function convert({ module, file, columns, part, parts, format }) {
  const total = file.size;
  // Reading starts at once, while the module is made, where it starts at the first byte.
  let reader = total <= kMaxImage && !format ? readInWorker(file) : null;
  const { exports } = await WebAssembly.instantiate(module, {
    env: { emscripten_notify_memory_growth() {} },
    wasi_snapshot_preview1: { proc_exit(code) { throw new Error(`the converter stopped (${code})`); } },
  });
  exports._initialize();
  const bytes = (pointer, length) => new Uint8Array(exports.memory.buffer, pointer >>> 0, length);
  const text = (pointer, length) => new TextDecoder().decode(bytes(pointer, length));
  const lines = () => text(exports.page_lines(), exports.page_lines_length());

  const name = new TextEncoder().encode(file.name);
  bytes(exports.page_name(name.length), name.length).set(name);
  const started = performance.now();
  // When each step was done, from the start; and how long this worker waited for bytes.
  const phases = { waiting: 0 };
  const phase = (step) => {
    phases[step] = performance.now() - started;
  };

  if (total > kMaxImage) {
    exports.page_no_memory();
    postMessage({ kind: 'failed', lines: lines() });
    return;
  }
  exports.page_open(total, columns, part, parts);
  if (format) {
    exports.page_take_format(format.channels, format.sampleRate, format.bitsPerSample, format.dataOffset,
                             format.frameCount);
    if (exports.page_stage() === kStage.refused) throw new Error('the header could not be taken over');
    // A share of no chunks and no columns is done at once.
    if (exports.page_stage() === kStage.converting) reader = readInWorker(file.slice(exports.page_next_byte()));
  }

  let offset = format ? exports.page_next_byte() : 0;  // of the next byte the reader gives
  let read = 0;  // bytes taken, for the progress
  let reported = 0;
  let scanned = false;
  let linked = false;
  // After each piece: the report once the header is decided, then every chunk whose frames
  // are in, and the link once the last is out. True while more bytes are wanted.
  const onward = () => {
    const stage = exports.page_stage();
    if (!scanned && stage !== kStage.header) {
      scanned = true;
      phase('header');
      const report = {
        kind: 'scanned',
        lines: lines(),
        outputName: text(exports.page_output_name(), exports.page_output_name_length()),
        length: exports.page_length(),
        stall: exports.page_stall(),
        sampleRate: exports.page_sample_rate(),
        frameCount: exports.page_frame_count(),
        channels: exports.page_channels(),
        bitsPerSample: exports.page_bits_per_sample(),
        dataOffset: exports.page_data_offset(),
        kernel: text(exports.page_kernel(), 64).split('\0')[0],
      };
      postMessage(report);
      if (stage === kStage.refused) {
        const field = (offset, width) => {
          const value = exports.page_format_field(offset, width);
          return value < 0 ? null : value;
        };
        const fields = { tag: field(12, 2), channels: field(14, 2), rate: field(16, 4), bits: field(26, 2) };
        postMessage({ kind: 'failed', lines: report.lines, fields });
        return false;
      }
    }
    for (let count; (count = exports.page_convert_next()) > 0;) {
      const samples = bytes(exports.page_chunk(), count).slice();
      postMessage({ kind: 'chunk', samples, read }, [samples.buffer]);
    }
    if (!linked && exports.page_converted()) {
      linked = true;
      phase('converted');
      postMessage({ kind: 'converted', milliseconds: performance.now() - started });
    }
    if (read - reported >= kProgressStep * total) {
      reported = read;
      postMessage({ kind: 'progress', read });
    }
    return exports.page_stage() !== kStage.done;
  };
  // Puts `piece` (or, without one, `length` zeros) into the module as far as it takes them,
  // passing over the bytes before the next one it takes.
  const put = (piece, length) => {
    for (let taken = 0; taken < length;) {
      const skipped = Math.min(exports.page_next_byte() - offset, length - taken);
      if (skipped > 0) {
        taken += skipped;
        offset += skipped;
        continue;
      }
      const room = exports.page_room(length - taken);
      const fits = exports.page_room_length();
      if (room === 0 || fits === 0) return false;
      const into = bytes(room, fits);
      if (piece) into.set(piece.subarray(taken, taken + fits));
      else into.fill(0);
      exports.page_arrived(fits);
      taken += fits;
      offset += fits;
      read += fits;
      if (!onward()) return false;
    }
    return true;
  };

  // Anything that cannot be read at all (a folder, a file gone since it was picked) is not
  // found, as for the command line; bytes a file stops delivering read as zero. The pieces
  // are read until the file's end or until no more are wanted: past the position's stall
  // only the input's waveform takes them.
  let wanted = format ? onward() : true;
  try {
    while (wanted) {
      const waited = performance.now();
      const { done: ended, value } = await reader.read();
      phases.waiting += performance.now() - waited;
      if (ended) break;
      wanted = put(value, Math.min(value.length, total - offset));
      reader.release(value);
      if (wanted && exports.page_next_byte() > offset) {
        // The share starts later in the file: read it from there.
        reader.cancel();
        offset = exports.page_next_byte();
        reader = readInWorker(file.slice(offset));
      }
      if (offset >= total) break;
    }
  } catch {
    if (offset === 0) {
      reader.cancel();
      exports.page_not_found();
      postMessage({ kind: 'failed', lines: lines() });
      return;
    }
  }
  reader?.cancel();
  if (wanted) wanted = put(null, total - offset) && onward();
  const stage = exports.page_stage();
  if (stage === kStage.refused) return;  // its lines are out
  if (stage !== kStage.done) throw new Error('the converter took no more bytes');
  phase('drawn');
  const envelope = (lowest, highest) => ({
    lowest: new Int8Array(exports.memory.buffer, lowest() >>> 0, columns).slice(),
    highest: new Int8Array(exports.memory.buffer, highest() >>> 0, columns).slice(),
  });
  postMessage({
    kind: 'drawn',
    phases,
    input: envelope(exports.page_input_lowest, exports.page_input_highest),
    output: envelope(exports.page_output_lowest, exports.page_output_highest),
  });
}
