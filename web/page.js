// The page: a row per file, each converted by a worker of its own, one file at a time.
(() => {
  const $ = (selector, root = document) => root.querySelector(selector);
  const kTargetRate = 16000;
  const kCanvasHeight = 240;
  const kMaxColumns = 8192;

  // --- the converter: the SIMD module where the browser validates it ---
  const moduleBytes = (id) => Uint8Array.from(atob($(id).textContent.trim()), (c) => c.charCodeAt(0));
  const simdBytes = moduleBytes('#module-simd');
  const simd = location.hash !== '#no-simd' && WebAssembly.validate(simdBytes);
  const converter = WebAssembly.compile(simd ? simdBytes : moduleBytes('#module-plain'));
  document.documentElement.dataset.engine = simd ? 'simd' : 'plain';
  $('#engine').textContent = simd ? 'Converter: WebAssembly with SIMD' : 'Converter: WebAssembly without SIMD';
  const workerUrl = URL.createObjectURL(new Blob([$('#worker-source').textContent], { type: 'text/javascript' }));

  // --- rows ---
  const rows = [];
  const queue = [];
  let converting = null;

  // The time of `count` samples at `rate` per second, to the millisecond below, in whole
  // numbers only: 52,920 frames at 22,050 Hz are 2.400 s.
  const formatDuration = (count, rate) => {
    if (rate === 0) return 'none (rate 0)';
    const millis = (BigInt(count) * 1000n) / BigInt(rate);
    const whole = Number(millis / 1000n);
    const fraction = String(Number(millis % 1000n)).padStart(3, '0');
    const h = Math.floor(whole / 3600);
    const m = Math.floor((whole % 3600) / 60);
    const s = whole % 60;
    if (h > 0) return `${h}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}.${fraction}`;
    if (m > 0) return `${m}:${String(s).padStart(2, '0')}.${fraction}`;
    return `${s}.${fraction} s`;
  };
  const plural = (count, one, many) => `${count.toLocaleString('en-US')} ${count === 1 ? one : many}`;
  const formatBytes = (count) => plural(count, 'byte', 'bytes');

  function addFiles(files) {
    // A column per device pixel inside the canvas's border of 1 px on each side.
    const width = Math.min(kMaxColumns, Math.max(1, Math.round(($('#rows').clientWidth - 2) * devicePixelRatio)));
    for (const file of files) {
      const element = $('#row').content.firstElementChild.cloneNode(true);
      const row = { file, element, columns: width, state: 'waiting', urls: [] };
      element.dataset.state = row.state;
      $('.name', element).textContent = file.name;
      $('.remove', element).setAttribute('aria-label', `Remove ${file.name}`);
      $('.remove', element).addEventListener('click', () => remove(row));
      $('.progress', element).setAttribute('aria-label', `Converting ${file.name}`);
      $('.play-original', element).addEventListener('click', (event) => play(row, 'original', event.currentTarget));
      $('.play-converted', element).addEventListener('click', (event) => play(row, 'converted', event.currentTarget));
      $('.download-wav', element).addEventListener('click', (event) =>
        offer(event.currentTarget, () => streamWav(row.blob), row.wavName));
      $('.download-c', element).addEventListener('click', (event) =>
        offer(event.currentTarget, () => streamC(row), row.cName));
      $('#rows').append(element);
      rows.push(row);
      queue.push(row);
    }
    updateList();
    convertNext();
  }

  // A row taken off the list: its conversion stopped, its downloads and player let go.
  function remove(row) {
    if (playing && playing.row === row) stop();
    row.removed = true;
    const waiting = queue.indexOf(row);
    if (waiting >= 0) queue.splice(waiting, 1);
    if (row.cancel) row.cancel();
    row.urls.forEach((url) => URL.revokeObjectURL(url));
    row.element.remove();
    rows.splice(rows.indexOf(row), 1);
    updateList();
  }
  $('#clear-all').addEventListener('click', () => [...rows].forEach(remove));

  async function convertNext() {
    if (converting || queue.length === 0) return;
    const row = queue.shift();
    converting = row;
    row.state = 'converting';
    row.element.dataset.state = row.state;
    await convert(row);
    converting = null;
    if (!row.removed) {
      row.element.dataset.state = row.state;
      if (row.state === 'failed') await showHint(row);
    }
    updateList();
    convertNext();
  }

  // Runs one file through fresh workers, whose memory (the input) goes with them: a large
  // file through one per two cores (up to kMostParts), each converting and drawing its share
  // of the stream, the first scanning the header and the others starting once it has; a
  // small one through one. Those for the next file are started meanwhile, so that starting
  // them is not on that file's way.
  const kShareFrom = 16 << 20;
  const kMostParts = 4;
  const kParts = Math.max(1, Math.min(kMostParts, Math.floor((navigator.hardwareConcurrency || 1) / 2)));
  const spareWorkers = [];
  const startWorkers = () => {
    while (spareWorkers.length < kParts) spareWorkers.push(new Worker(workerUrl));
  };
  startWorkers();
  function convert(row) {
    const { element } = row;
    const progress = $('.progress', element);
    const parts = row.file.size < kShareFrom ? 1 : kParts;
    const workers = spareWorkers.splice(0, parts);
    startWorkers();
    element.dataset.parts = parts;
    const chunks = workers.map(() => []);
    const read = workers.map(() => 0);
    const showProgress = () => {
      const done = Math.min(1, read.reduce((sum, bytes) => sum + bytes, 0) / Math.max(row.file.size, 1));
      progress.value = done;
      $('.percent', element).textContent = `${Math.floor(done * 100)} %`;
    };
    let converted = 0;
    let drawn = 0;
    let milliseconds = 0;
    let envelopes = null;
    return new Promise((resolve) => {
      let ended = false;
      row.cancel = () => {
        ended = true;
        workers.forEach((worker) => worker.terminate());
        resolve();
      };
      const finish = (state) => {
        ended = true;
        workers.forEach((worker) => worker.terminate());
        row.cancel = null;
        $('.progress-line', element).hidden = true;
        row.state = state;
        $('.play-original', element).disabled = false;
        resolve();
      };
      const broken = (why) => {
        $('.lines', element).textContent = `The page could not convert this file (${why}).`;
        finish('failed');
      };
      // Each column's lowest and highest of all shares.
      const widen = (into, from) => {
        for (let column = 0; column < into.lowest.length; ++column) {
          into.lowest[column] = Math.min(into.lowest[column], from.lowest[column]);
          into.highest[column] = Math.max(into.highest[column], from.highest[column]);
        }
      };
      const link = () => {
        row.blob = new Blob(chunks.flat(), { type: 'application/octet-stream' });
        chunks.length = 0;
        element.dataset.milliseconds = milliseconds.toFixed(1);
        const download = $('.download', element);
        download.href = URL.createObjectURL(row.blob);
        row.urls.push(download.href);
        download.download = row.outputName;
        download.textContent = `Download ${row.outputName}`;
        download.hidden = false;
        const stem = row.outputName.replace(/\.raw$/, '');
        row.wavName = `${stem}-16kHz-8bit.wav`;
        row.cName = `${stem}.c`;
        $('.download-wav', element).hidden = false;
        $('.download-c', element).hidden = false;
        $('.play-converted', element).disabled = false;
      };
      const show = () => {
        row.envelopes = envelopes;
        const canvas = $('.waveform', element);
        canvas.width = row.columns;
        canvas.height = Math.round(kCanvasHeight * devicePixelRatio);
        canvas.hidden = false;
        canvas.setAttribute('role', 'img');
        canvas.setAttribute('aria-label', `Waveform of ${row.file.name} (top) and of ${row.outputName} (bottom)`);
        draw(row);
        finish('converted');
      };
      workers.forEach((worker, part) => {
        worker.onerror = (event) => {
          event.preventDefault();
          if (!ended) broken(event.message);
        };
        worker.onmessage = ({ data }) => {
          if (ended) return;
          switch (data.kind) {
            case 'progress':
              read[part] = data.read;
              showProgress();
              break;
            case 'scanned':
              // The first share scans the header; the others take it from there.
              if (part !== 0) break;
              showFacts(row, data);
              if (data.length > 0) startShares(data);
              break;
            case 'broken':
              broken(data.message);
              break;
            case 'failed':
              row.fields = data.fields;
              $('.lines', element).textContent = data.lines;
              finish('failed');
              break;
            case 'chunk':
              chunks[part].push(data.samples);
              read[part] = data.read;
              showProgress();
              break;
            case 'converted':
              milliseconds = Math.max(milliseconds, data.milliseconds);
              if (++converted === parts) link();
              break;
            case 'drawn':
              if (part === 0) element.dataset.phases = JSON.stringify(data.phases);
              if (envelopes) {
                widen(envelopes.input, data.input);
                widen(envelopes.output, data.output);
              } else {
                envelopes = { input: data.input, output: data.output };
              }
              if (++drawn === parts) show();
              break;
          }
        };
      });
      const start = (worker, part, format) =>
        converter.then((module) => worker.postMessage({ module, file: row.file, columns: row.columns, part, parts, format }));
      const startShares = ({ channels, sampleRate, bitsPerSample, dataOffset, frameCount }) =>
        workers.slice(1).forEach((worker, index) =>
          start(worker, index + 1, { channels, sampleRate, bitsPerSample, dataOffset, frameCount }));
      start(workers[0], 0);
    });
  }

  function showFacts(row, facts) {
    const { element } = row;
    Object.assign(row, facts);
    element.dataset.kernel = facts.kernel;
    $('.lines', element).textContent = facts.lines;
    if (facts.length === 0) return;  // refused before the output: no stream to describe
    $('.facts', element).hidden = false;
    const exact = (facts.frameCount / facts.sampleRate) * kTargetRate;
    row.samples = Number.isFinite(exact) ? Math.trunc(exact) : 0;
    row.padding = facts.length - row.samples;
    $('.duration', element).textContent = formatDuration(facts.frameCount, facts.sampleRate);
    $('.bytes', element).textContent = formatBytes(facts.length);
    $('.padding', element).textContent = formatBytes(row.padding);
    if (facts.stall >= 0) {
      $('.stall', element).textContent = `The position stalls at ${formatDuration(facts.stall, kTargetRate)}` +
        ' (marked): from there the stream repeats one value.';
    }
  }

  // --- refused files: beside the program's exact line, what the file is in plain words
  // and how to make one that converts, from the fields the converter's scan found and, for
  // other kinds of file, their first bytes ---
  const kMaxInput = 2 ** 31 - 1;
  const kSaveAs = 'Open it in an audio editor (Audacity, for one) and export it as WAV, 16-bit PCM, mono or stereo.';
  const kOtherKinds = [
    [0, 'ID3', 'an MP3 file'], [0, 'OggS', 'an Ogg file (Vorbis or Opus)'], [0, 'fLaC', 'a FLAC file'],
    [0, 'FORM', 'an AIFF file'], [4, 'ftyp', 'an MP4 or M4A file'], [0, 'caff', 'a Core Audio file'],
    [0, 'RF64', 'an RF64 file (the WAV kind for files past 4 GiB)'], [0, 'RIFX', 'a big-endian WAV (RIFX)'],
  ];
  const kFormats = new Map([
    [3, 'floating-point samples'], [0xfffe, 'an extended format header (WAVE_FORMAT_EXTENSIBLE, which many editors ' +
      'write for 24-bit, 32-bit and multichannel sound)'], [2, 'ADPCM-compressed samples'],
    [0x11, 'IMA ADPCM-compressed samples'], [6, 'A-law samples'], [7, 'µ-law samples'], [0x55, 'MP3 inside a WAV'],
  ]);
  // `fields` are those of the format block the converter's scan found (each null where the
  // bytes it held end before it); `head` the file's first bytes, for what other kind it is.
  function hintFor(lines, head, size, fields) {
    const text = (at, length) => String.fromCharCode(...head.subarray(at, at + length));
    if (lines.includes("' not found.")) {
      return 'The page could not read this: a folder, or a file moved, deleted or changed since it was picked. ' +
        'Pick the file itself again.';
    }
    if (lines.includes('ERR: Can`t allocate memory.')) {
      return size > kMaxInput ? 'The file is larger than the 2 GiB the converter reads. Cut it into shorter parts.' :
        lines.startsWith('OK:') ? 'At its sample rate this recording would give a stream longer than a 32-bit ' +
          'length holds (more than 37 hours at 16 kHz). Check the rate its header gives, or cut it into parts.' :
          'The browser could not give the page the memory for this file. Close other tabs, or use the program.';
    }
    if (lines.includes('ERR: RIFF chunk not found.')) {
      if (size === 0) return `The file is empty. ${kSaveAs}`;
      const kind = kOtherKinds.find(([at, tag]) => text(at, tag.length) === tag);
      return `This is ${kind ? kind[2] : 'not a WAV file (no "RIFF" in it)'}. ${kSaveAs}`;
    }
    if (lines.includes('ERR: WAVEfmt chunk not found.')) {
      return `This is not a WAV file, or its format block is missing or cut short. ${kSaveAs}`;
    }
    if (lines.includes('ERR: Only unpacked PCM supported.')) {
      const { tag } = fields;
      return `This WAV holds ${kFormats.get(tag) || `sound in format ${tag}, not plain PCM`}. ${kSaveAs}`;
    }
    if (lines.includes('ERR: Only mono/stereo files supported.')) {
      return `This WAV has ${plural(fields.channels ?? 0, 'channel', 'channels')}. Mix it down to stereo or mono, ` +
        'and save it as WAV, 16-bit PCM.';
    }
    if (lines.includes('ERR: Only 8/16bit PCM supported.')) {
      return `This WAV holds ${fields.bits}-bit samples. Save it as WAV with 16-bit (or 8-bit) PCM samples.`;
    }
    if (lines.includes('ERR: Only sample rates up to')) {
      return `Its header gives a rate of ${(fields.rate ?? 0).toLocaleString('en-US')} samples a second, which ` +
        `no recording has: the header is damaged. ${kSaveAs}`;
    }
    if (lines.includes('ERR: DATA chunk not found.')) {
      return `This WAV has a header but no sound ("data") after it: it may be cut off. ${kSaveAs}`;
    }
    return '';
  }
  const kHeadBytes = Math.max(...kOtherKinds.map(([at, tag]) => at + tag.length));
  async function showHint(row) {
    let head = new Uint8Array(0);
    try {
      head = new Uint8Array(await row.file.slice(0, kHeadBytes).arrayBuffer());
    } catch {
      // not readable: the lines say "not found", which needs no bytes
    }
    const hint = hintFor($('.lines', row.element).textContent, head, row.file.size, row.fields ?? {});
    $('.hint', row.element).textContent = hint;
    $('.hint', row.element).hidden = hint === '';
  }

  // --- waveforms: the input mixed to mono above, the stream below, on one time axis ---
  function draw(row, cursorSample) {
    const canvas = $('.waveform', row.element);
    const context = canvas.getContext('2d');
    const style = getComputedStyle(document.documentElement);
    const color = (name) => style.getPropertyValue(name).trim();
    const { width, height } = canvas;
    const scale = devicePixelRatio;
    const gap = Math.round(10 * scale);
    const inputHeight = Math.round((height - gap) * 0.42);
    const outputTop = inputHeight + gap;
    // A whole number of pixels for each of the stream's 64 values, so that its steps show.
    const outputHeight = Math.max(64, Math.floor((height - outputTop) / 64) * 64);
    const xOf = (sample) => (sample / row.length) * width;
    context.clearRect(0, 0, width, height);

    context.fillStyle = color('--pad');
    context.fillRect(xOf(row.samples), outputTop, width - xOf(row.samples), outputHeight);
    const strip = (envelope, top, stripHeight, low, high, normal) => {
      const levels = high - low + 1;
      const yOf = (value) => top + ((high - value) / levels) * stripHeight;
      for (let column = 0; column < envelope.lowest.length; column++) {
        const lowest = envelope.lowest[column];
        const highest = envelope.highest[column];
        if (lowest > highest) continue;  // no sample in this column
        context.fillStyle = lowest === low || highest === high ? color('--clip') : normal;
        context.fillRect(column, yOf(highest), 1, Math.max(yOf(lowest - 1) - yOf(highest), 1));
      }
    };
    strip(row.envelopes.input, 0, inputHeight, -128, 127, color('--input'));
    strip(row.envelopes.output, outputTop, outputHeight, -32, 31, color('--output'));

    context.fillStyle = color('--muted');
    context.font = `${Math.round(11 * scale)}px system-ui, sans-serif`;
    context.fillText('input, mixed to mono', 4 * scale, 12 * scale);
    context.fillText('16 kHz 6-bit stream (padding shaded)', 4 * scale, outputTop + 12 * scale);
    const marker = (sample, stroke, dash, label) => {
      const x = Math.round(xOf(sample)) + 0.5;
      context.save();
      context.strokeStyle = stroke;
      context.lineWidth = Math.max(1, Math.round(scale));
      context.setLineDash(dash);
      context.beginPath();
      context.moveTo(x, 0);
      context.lineTo(x, height);
      context.stroke();
      context.restore();
      if (label) {
        context.fillStyle = stroke;
        const textWidth = context.measureText(label).width;
        context.fillText(label, Math.min(x + 4 * scale, width - textWidth - 2), height - 4 * scale);
      }
    };
    if (row.stall >= 0) marker(row.stall, color('--clip'), [4 * scale, 3 * scale], 'position stalls');
    if (cursorSample !== undefined) marker(cursorSample, color('--ink'), [], '');
  }

  // --- the stream as others can use it: a 16 kHz 8-bit WAV that any player opens (each
  // value times 4 about the middle, 128: full range, as the manual's listening commands
  // scale it), and a C array for firmware that embeds its sounds ---
  async function streamWav(blob) {
    const stream = new Int8Array(await blob.arrayBuffer());
    const wav = new Uint8Array(44 + stream.length);
    const view = new DataView(wav.buffer);
    const tag = (at, text) => [...text].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
    tag(0, 'RIFF');
    view.setUint32(4, 36 + stream.length, true);
    tag(8, 'WAVEfmt ');
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, kTargetRate, true);
    view.setUint32(28, kTargetRate, true);
    view.setUint16(32, 1, true);
    view.setUint16(34, 8, true);
    tag(36, 'data');
    view.setUint32(40, stream.length, true);
    for (let i = 0; i < stream.length; i++) wav[44 + i] = stream[i] * 4 + 128;
    return new Blob([wav], { type: 'audio/wav' });
  }

  const kCKeywords = new Set(('auto break case char const continue default do double else enum extern float for ' +
    'goto if inline int long register restrict return short signed sizeof static struct switch typedef union ' +
    'unsigned void volatile while alignas alignof bool constexpr false nullptr static_assert thread_local true ' +
    'typeof typeof_unqual main').split(' '));
  // A C identifier from the file's name: accents dropped, every other run of characters an
  // identifier cannot hold one "_", and "sound_" before what would not start one or is a keyword.
  function cIdentifier(stem) {
    const name = stem.normalize('NFKD').replace(/[\u0300-\u036f]/g, '').replace(/[^A-Za-z0-9]+/g, '_')
      .replace(/^_|_$/g, '');
    return /^[A-Za-z]/.test(name) && !kCKeywords.has(name) ? name : `sound_${name}`.replace(/_$/, '');
  }
  const kValuesPerLine = 16;
  async function streamC(row) {
    const stream = new Int8Array(await row.blob.arrayBuffer());
    const name = cIdentifier(row.outputName.replace(/\.raw$/, ''));
    // The file's name as a comment can hold: printable, and no end of comment in it.
    const source = row.file.name.replace(/[\u0000-\u001f\u007f]/g, '?').replaceAll('*/', '* /');
    const parts = [`/* ${row.outputName.replaceAll('*/', '* /')}: dravel's stream of "${source}", ` +
      `${kTargetRate} samples a second,\n   6-bit values from -32 to 31, ${stream.length} bytes ` +
      '(whole blocks of 256, the last padded). */\n' +
      `const signed char ${name}[${stream.length}] = {\n`];
    for (let first = 0; first < stream.length; first += kValuesPerLine) {
      parts.push(`    ${stream.subarray(first, first + kValuesPerLine).join(', ')},\n`);
    }
    parts.push('};\n');
    return new Blob(parts, { type: 'text/x-csrc' });
  }

  // Hands a download made on demand to the browser; the control says its size once it is
  // made (the tests wait for that), or why it could not be made.
  async function offer(control, make, name) {
    const label = control.dataset.label || (control.dataset.label = control.textContent);
    control.disabled = true;
    try {
      const blob = await make();
      control.dataset.bytes = blob.size;
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      control.textContent = label;
    } catch (error) {
      control.textContent = `${label}: ${error.message}`;
    }
    control.disabled = false;
  }

  // --- player: one at a time, the original as the browser plays it, the stream as the device
  // plays it (the WAV above) ---
  const player = $('#player');
  let playing = null;
  const labels = { original: 'Play original', converted: 'Play converted' };

  function stop() {
    if (!playing) return;
    const { row, button, url } = playing;
    playing = null;
    player.pause();
    player.removeAttribute('src');
    player.load();
    URL.revokeObjectURL(url);
    button.textContent = labels[button.dataset.which];
    button.setAttribute('aria-pressed', 'false');
    if (row.envelopes) draw(row);
  }

  async function play(row, which, button) {
    const same = playing && playing.row === row && playing.which === which;
    stop();
    if (same) return;
    button.dataset.which = which;
    const url = URL.createObjectURL(which === 'original' ? row.file : await streamWav(row.blob));
    playing = { row, which, button, url };
    button.textContent = 'Stop';
    button.setAttribute('aria-pressed', 'true');
    player.src = url;
    try {
      await player.play();
    } catch {
      if (playing && playing.url === url) {
        stop();
        button.textContent = `${labels[which]} (the browser cannot play it)`;
      }
      return;
    }
    const follow = () => {
      if (!playing || playing.url !== url) return;
      if (row.envelopes) draw(row, player.currentTime * kTargetRate);
      requestAnimationFrame(follow);
    };
    requestAnimationFrame(follow);
  }
  player.addEventListener('ended', stop);
  player.addEventListener('error', () => {
    if (!playing) return;
    const { button, which } = playing;
    stop();
    button.textContent = `${labels[which]} (the browser cannot play it)`;
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') stop();
  });

  // --- the list: a summary, rows that download under one name, and "download all", which
  // holds each name once, the file picked last winning, as when the command line converts
  // them one after another in one folder ---
  const downloadAll = $('#download-all');
  function namesakes() {
    const byName = new Map();
    for (const row of rows) {
      if (!row.blob) continue;
      if (!byName.has(row.outputName)) byName.set(row.outputName, []);
      byName.get(row.outputName).push(row);
    }
    return byName;
  }
  function updateList() {
    const converted = rows.filter((row) => row.state === 'converted' || row.blob).length;
    const refused = rows.filter((row) => row.state === 'failed').length;
    const waiting = rows.length - converted - refused;
    $('#summary').textContent = rows.length === 0 ? '' :
      `${plural(rows.length, 'file', 'files')}: ${converted.toLocaleString('en-US')} converted, ` +
      `${refused.toLocaleString('en-US')} refused` + (waiting > 0 ? `, ${waiting.toLocaleString('en-US')} to go` : '');
    for (const [name, alike] of namesakes()) {
      const kept = alike[alike.length - 1];
      for (const row of alike) {
        const mark = $('.namesake', row.element);
        mark.hidden = alike.length === 1;
        if (alike.length === 1) {
          delete row.element.dataset.namesake;
          continue;
        }
        row.element.dataset.namesake = row === kept ? 'kept' : 'left out';
        const others = alike.filter((other) => other !== row).map((other) => `"${other.file.name}"`).join(', ');
        mark.textContent = row === kept ?
          `${others} also ${alike.length === 2 ? 'downloads' : 'download'} as ${name}: "Download all" holds this one, picked last.` :
          `${kept.file.name === row.file.name ? 'A file of the same name' : `"${kept.file.name}"`}, picked later, ` +
          `also downloads as ${name}: "Download all" holds that one instead of this.`;
      }
    }
    downloadAll.disabled = !rows.some((row) => row.blob);
    $('#clear-all').disabled = rows.length === 0;
  }
  downloadAll.addEventListener('click', () => offer(downloadAll, () => {
    const members = [...namesakes()].map(([name, alike]) => {
      const kept = alike[alike.length - 1];
      const leftOut = alike.slice(0, -1).map((row) => `"${row.file.name}"`).join(', ');
      const comment = alike.length > 1 ?
        `From "${kept.file.name}", the last picked of ${alike.length} files that convert to ${name}; left out: ${leftOut}.` :
        '';
      return { name, blob: kept.blob, comment };
    });
    return zipArchive(members);
  }, 'dravel.zip'));

  // --- picking and dropping ---
  const picker = $('#files');
  $('#choose').addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => {
    addFiles([...picker.files]);
    picker.value = '';
  });
  const drop = $('#drop');
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) drop.classList.remove('over');
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    addFiles([...event.dataTransfer.files]);
  });
})();
