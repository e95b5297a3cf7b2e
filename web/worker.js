// Converts one file in the module's memory and hands the stream back a chunk at a time, so
// that the page holds the input once (here), the output (there) and small buffers only.
'use strict';
const kReadSlice = 32 << 20;
const kMaxImage = 2 ** 31 - 1;

// Whatever fails unforeseen (the browser refusing memory, say) still ends the row, so that
// the next file is converted.
onmessage = async ({ data }) => {
  try {
    await convert(data);
  } catch (error) {
    postMessage({ kind: 'broken', message: String(error) });
  }
};

async function convert({ module, file, columns }) {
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
  const phases = {};
  let phaseStarted = started;
  const phase = (step) => {
    const now = performance.now();
    phases[step] = now - phaseStarted;
    phaseStarted = now;
  };

  // Anything that cannot be read as a whole file (a folder, a file gone since it was picked)
  // is not found, as for the command line; bytes a file stops delivering stay zero.
  const total = file.size;
  const image = total <= kMaxImage ? exports.page_input(total) >>> 0 : 0;
  if (image === 0) {
    exports.page_no_memory();
    postMessage({ kind: 'failed', lines: lines() });
    return;
  }
  try {
    // The file's own stream, in the small pieces it delivers, so that no more than a few
    // of them wait to be collected beside the image.
    const reader = file.stream().getReader();
    let offset = 0;
    let reported = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const taken = Math.min(value.length, total - offset);
      bytes(image + offset, taken).set(value.subarray(0, taken));
      offset += taken;
      if (offset - reported >= kReadSlice) {
        reported = offset;
        postMessage({ kind: 'progress', done: offset / total / 4 });
      }
    }
  } catch {
    exports.page_not_found();
    postMessage({ kind: 'failed', lines: lines() });
    return;
  }

  phase('reading');
  const convertible = exports.page_scan();
  phase('scanning');
  const report = {
    kind: 'scanned',
    lines: lines(),
    outputName: text(exports.page_output_name(), exports.page_output_name_length()),
    length: exports.page_length(),
    stall: exports.page_stall(),
    sampleRate: exports.page_sample_rate(),
    frameCount: exports.page_frame_count(),
    kernel: text(exports.page_kernel(), 64).split('\0')[0],
  };
  postMessage(report);
  if (!convertible) {
    postMessage({ kind: 'failed', lines: report.lines });
    return;
  }

  exports.page_waveforms(columns);
  const chunk = exports.page_chunk_samples();
  for (let first = 0; first < report.length; first += chunk) {
    const count = Math.min(chunk, report.length - first);
    const samples = bytes(exports.page_convert(first, count), count).slice();
    postMessage({ kind: 'chunk', samples, done: 0.25 + (0.75 * (first + count)) / report.length },
                [samples.buffer]);
  }
  phase('converting');
  postMessage({ kind: 'converted', milliseconds: performance.now() - started });
  exports.page_input_waveform();
  phase('input waveform');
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
