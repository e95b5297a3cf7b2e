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
  let converting = false;

  const formatDuration = (seconds) => {
    if (!Number.isFinite(seconds)) return 'none (rate 0)';
    const whole = Math.floor(seconds);
    const millis = String(Math.floor((seconds - whole) * 1000)).padStart(3, '0');
    const h = Math.floor(whole / 3600);
    const m = Math.floor((whole % 3600) / 60);
    const s = whole % 60;
    if (h > 0) return `${h}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}.${millis}`;
    if (m > 0) return `${m}:${String(s).padStart(2, '0')}.${millis}`;
    return `${s}.${millis} s`;
  };
  const formatBytes = (count) => `${count.toLocaleString('en-US')} ${count === 1 ? 'byte' : 'bytes'}`;

  function addFiles(files) {
    const width = Math.min(kMaxColumns, Math.max(1, Math.round($('#rows').clientWidth * devicePixelRatio)));
    for (const file of files) {
      const element = $('#row').content.firstElementChild.cloneNode(true);
      const row = { file, element, columns: width, state: 'waiting' };
      $('.name', element).textContent = file.name;
      $('.play-original', element).addEventListener('click', (event) => play(row, 'original', event.currentTarget));
      $('.play-converted', element).addEventListener('click', (event) => play(row, 'converted', event.currentTarget));
      $('#rows').append(element);
      rows.push(row);
      queue.push(row);
    }
    convertNext();
  }

  async function convertNext() {
    if (converting || queue.length === 0) return;
    converting = true;
    const row = queue.shift();
    row.state = 'converting';
    row.element.dataset.state = row.state;
    await convert(row);
    row.element.dataset.state = row.state;
    converting = false;
    updateDownloadAll();
    convertNext();
  }

  // Runs one file through a fresh worker, whose memory (the input) goes with it.
  function convert(row) {
    const { element } = row;
    const progress = $('.progress', element);
    const chunks = [];
    return new Promise((resolve) => {
      const worker = new Worker(workerUrl);
      const finish = (state) => {
        worker.terminate();
        progress.hidden = true;
        row.state = state;
        $('.play-original', element).disabled = false;
        resolve();
      };
      const broken = (why) => {
        $('.lines', element).textContent = `The page could not convert this file (${why}).`;
        finish('failed');
      };
      worker.onerror = (event) => {
        event.preventDefault();
        broken(event.message);
      };
      worker.onmessage = ({ data }) => {
        switch (data.kind) {
          case 'progress':
            progress.value = data.done;
            break;
          case 'scanned':
            showFacts(row, data);
            break;
          case 'broken':
            broken(data.message);
            break;
          case 'failed':
            $('.lines', element).textContent = data.lines;
            finish('failed');
            break;
          case 'chunk':
            chunks.push(data.samples);
            progress.value = data.done;
            break;
          case 'converted': {
            row.blob = new Blob(chunks, { type: 'application/octet-stream' });
            chunks.length = 0;
            element.dataset.milliseconds = data.milliseconds.toFixed(1);
            const link = $('.download', element);
            link.href = URL.createObjectURL(row.blob);
            link.download = row.outputName;
            link.textContent = `Download ${row.outputName}`;
            link.hidden = false;
            $('.play-converted', element).disabled = false;
            break;
          }
          case 'drawn': {
            element.dataset.phases = JSON.stringify(data.phases);
            row.envelopes = { input: data.input, output: data.output };
            const canvas = $('.waveform', element);
            canvas.width = row.columns;
            canvas.height = Math.round(kCanvasHeight * devicePixelRatio);
            canvas.hidden = false;
            canvas.setAttribute('role', 'img');
            canvas.setAttribute('aria-label', `Waveform of ${row.file.name} (top) and of ${row.outputName} (bottom)`);
            draw(row);
            finish('converted');
            break;
          }
        }
      };
      converter.then((module) => worker.postMessage({ module, file: row.file, columns: row.columns }));
    });
  }

  function showFacts(row, facts) {
    const { element } = row;
    Object.assign(row, facts);
    element.dataset.kernel = facts.kernel;
    $('.lines', element).textContent = facts.lines;
    if (facts.length === 0) return;  // refused before the output: no stream to describe
    $('.facts', element).hidden = false;
    const seconds = facts.frameCount / facts.sampleRate;
    const exact = (facts.frameCount / facts.sampleRate) * kTargetRate;
    row.samples = Number.isFinite(exact) ? Math.trunc(exact) : 0;
    row.padding = facts.length - row.samples;
    $('.duration', element).textContent = formatDuration(seconds);
    $('.bytes', element).textContent = formatBytes(facts.length);
    $('.padding', element).textContent = formatBytes(row.padding);
    if (facts.stall >= 0) {
      $('.stall', element).textContent = `The position stalls at ${formatDuration(facts.stall / kTargetRate)}` +
        ' (marked): from there the stream repeats one value.';
    }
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

  // --- player: one at a time, the original as the browser plays it, the stream as the device
  // plays it (16000 samples per second, each value times 4 as an 8-bit WAV: full range) ---
  const player = $('#player');
  let playing = null;
  const labels = { original: 'Play original', converted: 'Play converted' };

  async function playableStream(blob) {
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
    const url = URL.createObjectURL(which === 'original' ? row.file : await playableStream(row.blob));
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

  // --- download all: each name once, the latest file of that name winning, as when the
  // command line converts them one after another in one folder ---
  const downloadAll = $('#download-all');
  function updateDownloadAll() {
    downloadAll.disabled = !rows.some((row) => row.blob);
  }
  downloadAll.addEventListener('click', async () => {
    const latest = new Map();
    for (const row of rows) if (row.blob) latest.set(row.outputName, { name: row.outputName, blob: row.blob });
    downloadAll.disabled = true;
    try {
      const archive = await storedZip([...latest.values()]);
      downloadAll.dataset.bytes = archive.size;
      const link = document.createElement('a');
      link.href = URL.createObjectURL(archive);
      link.download = 'dravel.zip';
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    } catch (error) {
      downloadAll.textContent = `Download all (.zip): ${error.message}; download the files one by one`;
    }
    updateDownloadAll();
  });

  // --- picking and dropping ---
  const picker = $('#files');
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
