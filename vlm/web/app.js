// Page script of the VLM service: health display, image choice (file or
// camera), streamed completions with Stop, and visual preparation of camera
// frames. Plain browser JavaScript; talks only to the page's own origin.
'use strict';

(() => {
  const kPromptMaxBytes = 2000;
  const kHealthPeriodMs = 5000;
  const kHealthTimeoutMs = 4000;
  const kRequestTimeoutMs = 15000;
  // The service ends every stream within 90 s; a quiet stream this long is dead.
  const kStreamIdleMs = 95000;
  const kKeyedImageMaxBytes = 1048576;
  const kPreparePollMs = 400;
  const kCancelGraceMs = 3000;

  const $ = (id) => document.getElementById(id);
  const encoder = new TextEncoder();

  const state = {
    health: null,
    sessionId: 's-' + RandomHex(8),
    generation: 0,
    image: null,          // {bytes: Uint8Array, type: 'image/jpeg'|'image/png', source, name}
    previewUrl: null,
    stream: null,         // MediaStream of the camera
    cameraEpoch: 0,
    frameCounter: 0,
    cameraId: 'cam-' + RandomHex(4),
    ask: null,            // {controller, key, stopped}
    prep: null,           // {ref, prepareKey, imageBytes, state, timer}
    healthInFlight: null,  // promise of the health request in flight
  };

  // ---------- helpers ----------

  function RandomHex(bytes) {
    const a = new Uint8Array(bytes);
    crypto.getRandomValues(a);
    return Array.from(a, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function Hex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  async function Sha256Hex(bytes) {
    if (!window.crypto || !crypto.subtle) {
      throw new UserError('Hashing needs a secure context: open the page as http://127.0.0.1 or http://localhost.');
    }
    return Hex(await crypto.subtle.digest('SHA-256', bytes));
  }

  class UserError extends Error {}

  function SetMessage(el, text, isError) {
    el.textContent = text || '';
    el.classList.toggle('error', Boolean(isError && text));
  }

  function FormatMs(v) {
    if (typeof v !== 'number' || !isFinite(v)) return '–';
    return v >= 1000 ? (v / 1000).toFixed(2) + ' s' : Math.round(v) + ' ms';
  }

  function FormatBytes(n) {
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MiB';
    if (n >= 1024) return (n / 1024).toFixed(0) + ' KiB';
    return n + ' B';
  }

  // fetch with a deadline; the caller's signal (Stop) also aborts it.
  async function FetchWithTimeout(url, options, timeoutMs) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new DOMException('timeout', 'TimeoutError')), timeoutMs);
    const outer = options && options.signal;
    const relay = () => controller.abort(outer.reason);
    if (outer) outer.addEventListener('abort', relay, { once: true });
    try {
      return await fetch(url, { ...options, signal: controller.signal, cache: 'no-store' });
    } catch (e) {
      if (controller.signal.aborted && !(outer && outer.aborted)) {
        throw new UserError('The service did not answer in time.');
      }
      throw e;
    } finally {
      clearTimeout(timer);
      if (outer) outer.removeEventListener('abort', relay);
    }
  }

  function KeyOf(sessionId, turnId, generation) {
    return { generation, session_id: sessionId, turn_id: String(turnId) };
  }

  function IdentityHeaders(key) {
    return {
      'Content-Type': 'application/json',
      'X-Service-Instance': state.health ? state.health.instance_id : '',
      'X-Session-Id': key.session_id,
      'X-Turn-Id': key.turn_id,
      'X-Generation': String(key.generation),
    };
  }

  // Turns a refusal of the service into a sentence for the user.
  function RefusalText(status, body) {
    const err = body && body.error ? body.error : {};
    const code = err.code || '';
    const detail = err.message ? ` (${err.message})` : '';
    switch (code) {
      case 'service_busy':
        if (state.prep && (state.prep.state === 'READY' || state.prep.state === 'PREPARING')) {
          return 'The model is busy: a prepared frame is waiting. Ask about it, or discard the preparation.';
        }
        return 'The model is busy with another request. Please try again in a moment.';
      case 'stale_request':
        return 'The service was restarted or the request no longer matches it. The page has reconnected; please try again.';
      case 'invalid_request':
        if (/image|base64|signature/i.test(err.message || '')) {
          return 'The service refused the image: ' + err.message + '. Use a JPEG or PNG file.';
        }
        return 'The service refused the request: ' + (err.message || 'invalid request') + '.';
      case 'payload_too_large':
        return 'The image is too large for the service (at most 12 MiB).';
      case 'prepare_disabled':
        return 'Visual preparation is turned off on this service.';
      case 'prepared_expired_unclaimed':
        return 'The prepared frame expired (it is kept for 30 s). Prepare it again.';
      case 'prepared_invalid':
        return 'The prepared frame is no longer usable. Prepare it again or ask without it.';
      case 'not_active':
        return 'Nothing to stop: the request had already finished.';
      case 'invalid_http_request':
        return status === 413 ? 'The image is too large for the service.' : 'The service refused the request' + detail + '.';
      default:
        if (status === 413) return 'The image is too large for the service.';
        return `The service answered ${status}${code ? ' ' + code : ''}${detail}.`;
    }
  }

  async function ReadRefusal(response) {
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    const code = body && body.error ? body.error.code : '';
    if (code === 'stale_request') RefreshHealth();
    return { code, text: RefusalText(response.status, body) };
  }

  // ---------- health ----------

  // Concurrent callers share the one request in flight.
  function RefreshHealth() {
    if (!state.healthInFlight) {
      state.healthInFlight = LoadHealth().finally(() => { state.healthInFlight = null; });
    }
    return state.healthInFlight;
  }

  async function LoadHealth() {
    const badge = $('connection');
    try {
      const r = await FetchWithTimeout('/health', {}, kHealthTimeoutMs);
      if (!r.ok) throw new Error('status ' + r.status);
      const h = await r.json();
      state.health = h;
      $('h-model').textContent = h.model ?? '–';
      $('h-platform').textContent = h.platform ?? '–';
      $('h-context').textContent = typeof h.context_length === 'number' ? h.context_length.toLocaleString('en') + ' tokens' : '–';
      $('h-vision-load').textContent = FormatMs(h.vision_load_ms);
      $('h-text-load').textContent = FormatMs(h.text_load_ms);
      $('h-busy').textContent = h.busy ? 'yes' : 'no';
      $('h-instance').textContent = h.instance_id ?? '–';
      const prepOn = h.visual_prepare_version === 1;
      $('h-prepare').textContent = prepOn ? `on (${h.prepared_count ?? 0} held)` : 'off';
      $('prepare-box').hidden = !prepOn;
      badge.textContent = h.busy ? 'Busy' : 'Ready';
      badge.className = 'badge ' + (h.busy ? 'busy' : 'ok');
      $('health-updated').textContent = 'Updated ' + new Date().toLocaleTimeString();
    } catch (e) {
      badge.textContent = 'Service unreachable';
      badge.className = 'badge down';
      $('health-updated').textContent = 'Last attempt failed at ' + new Date().toLocaleTimeString();
    } finally {
      UpdateControls();
    }
  }

  // ---------- images ----------

  function SniffType(bytes) {
    if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'image/jpeg';
    const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
    if (bytes.length >= 8 && png.every((b, i) => bytes[i] === b)) return 'image/png';
    return null;
  }

  function CanvasToJpeg(canvas, quality) {
    return new Promise((resolve, reject) => {
      canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new UserError('The browser could not encode the image as JPEG.'))),
                    'image/jpeg', quality);
    });
  }

  // Re-encodes any image the browser can decode as a JPEG of at most 1 MiB
  // (the limit for identified requests); the model sees 960 x 672 anyway.
  async function ReencodeAsJpeg(blob) {
    let bitmap;
    try {
      bitmap = await createImageBitmap(blob);
    } catch (e) {
      throw new UserError('This file is not an image the browser can read. Choose a JPEG or PNG file.');
    }
    let scale = Math.min(1, 1920 / Math.max(bitmap.width, bitmap.height));
    for (let attempt = 0; attempt < 6; attempt++) {
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(bitmap.width * scale));
      canvas.height = Math.max(1, Math.round(bitmap.height * scale));
      canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      const jpeg = await CanvasToJpeg(canvas, 0.85);
      if (jpeg.size <= kKeyedImageMaxBytes) {
        bitmap.close();
        return new Uint8Array(await jpeg.arrayBuffer());
      }
      scale *= 0.7;
    }
    bitmap.close();
    throw new UserError('The image could not be made small enough (1 MiB).');
  }

  function SetImage(bytes, type, source, name, note) {
    if (state.previewUrl) URL.revokeObjectURL(state.previewUrl);
    state.image = { bytes, type, source, name };
    state.previewUrl = URL.createObjectURL(new Blob([bytes], { type }));
    $('preview').src = state.previewUrl;
    $('preview').alt = source === 'camera' ? 'Camera frame' : 'Selected image: ' + name;
    $('preview-box').hidden = false;
    $('image-info').textContent = `${name} · ${type === 'image/jpeg' ? 'JPEG' : 'PNG'} · ${FormatBytes(bytes.length)}`;
    SetMessage($('image-message'), note || '', false);
    UpdateControls();
  }

  async function OnFileChosen() {
    const file = $('image-file').files[0];
    if (!file) return;
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      if (bytes.length === 0) throw new UserError('The chosen file is empty.');
      const type = SniffType(bytes);
      if (type && bytes.length <= kKeyedImageMaxBytes) {
        SetImage(bytes, type, 'file', file.name);
      } else {
        const jpeg = await ReencodeAsJpeg(file);
        const why = type ? 'larger than 1 MiB' : 'not a JPEG or PNG';
        SetImage(jpeg, 'image/jpeg', 'file', file.name, `The file was ${why}; it was converted to a JPEG of ${FormatBytes(jpeg.length)}.`);
      }
    } catch (e) {
      SetMessage($('image-message'), e instanceof UserError ? e.message : 'The file could not be read.', true);
    }
  }

  async function StartCamera() {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      SetMessage($('image-message'), 'The camera is not available here (it needs http://127.0.0.1 or http://localhost and a camera).', true);
      return;
    }
    try {
      state.stream = await navigator.mediaDevices.getUserMedia({
        video: { facingMode: 'environment', width: { ideal: 1280 }, height: { ideal: 960 } },
        audio: false,
      });
    } catch (e) {
      const denied = e && (e.name === 'NotAllowedError' || e.name === 'SecurityError');
      SetMessage($('image-message'), denied ? 'Camera access was denied.' : 'No camera could be opened.', true);
      return;
    }
    state.cameraEpoch += 1;
    const video = $('camera');
    video.srcObject = state.stream;
    video.hidden = false;
    await video.play().catch(() => {});
    $('camera-start').hidden = true;
    $('camera-capture').hidden = false;
    $('camera-stop').hidden = false;
    SetMessage($('image-message'), '', false);
  }

  function StopCamera() {
    if (state.stream) state.stream.getTracks().forEach((t) => t.stop());
    state.stream = null;
    const video = $('camera');
    video.srcObject = null;
    video.hidden = true;
    $('camera-start').hidden = false;
    $('camera-capture').hidden = true;
    $('camera-stop').hidden = true;
  }

  async function CaptureFrame() {
    const video = $('camera');
    if (!state.stream || !video.videoWidth) {
      SetMessage($('image-message'), 'The camera has no picture yet.', true);
      return;
    }
    try {
      const canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      canvas.getContext('2d').drawImage(video, 0, 0);
      let quality = 0.9;
      let blob = await CanvasToJpeg(canvas, quality);
      while (blob.size > kKeyedImageMaxBytes && quality > 0.4) {
        quality -= 0.15;
        blob = await CanvasToJpeg(canvas, quality);
      }
      if (blob.size > kKeyedImageMaxBytes) throw new UserError('The camera frame is larger than 1 MiB.');
      state.frameCounter += 1;
      SetImage(new Uint8Array(await blob.arrayBuffer()), 'image/jpeg', 'camera', 'Camera frame ' + state.frameCounter);
    } catch (e) {
      SetMessage($('image-message'), e instanceof UserError ? e.message : 'The frame could not be taken.', true);
    }
  }

  function DataUrl(image) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(new UserError('The image could not be encoded.'));
      reader.readAsDataURL(new Blob([image.bytes], { type: image.type }));
    });
  }

  // ---------- prompt and controls ----------

  function PromptBytes() {
    return encoder.encode($('prompt').value).length;
  }

  function PromptProblem() {
    const text = $('prompt').value;
    const n = PromptBytes();
    if (n === 0 || text.trim() === '') return 'Type a prompt.';
    if (n > kPromptMaxBytes) return `The prompt is ${n} bytes; at most ${kPromptMaxBytes} are allowed.`;
    return null;
  }

  function BudgetProblem() {
    const v = Number($('max-tokens').value);
    if (!Number.isInteger(v) || v < 1 || v > 256) return 'The token budget must be a whole number from 1 to 256.';
    return null;
  }

  function UpdateControls() {
    const n = PromptBytes();
    $('prompt-count').textContent = `${n} / ${kPromptMaxBytes} bytes`;
    $('prompt').setAttribute('aria-invalid', n > kPromptMaxBytes ? 'true' : 'false');
    $('max-tokens').setAttribute('aria-invalid', BudgetProblem() ? 'true' : 'false');
    const asking = Boolean(state.ask);
    $('ask').disabled = asking;
    $('stop').disabled = !asking || state.ask.stopped;
    const prep = state.prep;
    const prepLive = prep && (prep.state === 'PREPARING' || prep.state === 'READY');
    $('prepare').disabled = asking || !state.image || state.image.type !== 'image/jpeg' || Boolean(prepLive);
    $('prepare-cancel').hidden = !prepLive;
    $('ask').textContent = prepLive && PrepMatchesImage() ? 'Ask about prepared frame' : 'Ask';
  }

  // ---------- completions ----------

  // Splits a Server-Sent Events byte stream into events, whatever the chunking.
  class EventStreamParser {
    constructor(onEvent) {
      this.decoder = new TextDecoder('utf-8');
      this.buffer = '';
      this.onEvent = onEvent;
    }
    Push(chunk) {
      this.buffer += this.decoder.decode(chunk, { stream: true });
      this.Drain();
    }
    Finish() {
      this.buffer += this.decoder.decode();
      this.Drain();
    }
    Drain() {
      for (;;) {
        const m = /\r\n\r\n|\n\n|\r\r/.exec(this.buffer);
        if (!m) return;
        const block = this.buffer.slice(0, m.index);
        this.buffer = this.buffer.slice(m.index + m[0].length);
        let name = 'message';
        const data = [];
        for (const line of block.split(/\r\n|\n|\r/)) {
          if (line === '' || line.startsWith(':')) continue;
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          let value = colon < 0 ? '' : line.slice(colon + 1);
          if (value.startsWith(' ')) value = value.slice(1);
          if (field === 'event') name = value;
          else if (field === 'data') data.push(value);
        }
        if (data.length) this.onEvent(name, data.join('\n'));
      }
    }
  }

  function ShowMetrics(m) {
    const dl = $('metrics');
    dl.textContent = '';
    const rows = [
      ['Time to first token', FormatMs(m.ttft_ms)],
      ['Tokens per second', typeof m.tokens_per_second === 'number' ? m.tokens_per_second.toFixed(1) : '–'],
      ['Vision time', m.prepared_hit ? FormatMs(m.vision_ms) + ' (prepared)' : FormatMs(m.vision_ms)],
      ['Finish reason', m.finish_reason === 'stop' ? 'stop (end of answer)'
        : m.finish_reason === 'length' ? 'length (token budget reached)' : (m.finish_reason ?? '–')],
      ['Tokens', `${m.prompt_tokens ?? '–'} prompt · ${m.completion_tokens ?? '–'} answer`],
      ['Decode time', FormatMs(m.decode_ms)],
      ['Total time', FormatMs(m.total_ms)],
      ['Peak memory', typeof m.peak_rss_kib === 'number' ? FormatBytes(m.peak_rss_kib * 1024) : '–'],
    ];
    if (m.prepared_hit) rows.push(['Waited for preparation', FormatMs(m.prepared_wait_ms)]);
    for (const [label, value] of rows) {
      const div = document.createElement('div');
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = label;
      dd.textContent = value;
      div.append(dt, dd);
      dl.append(div);
    }
    dl.hidden = false;
  }

  async function Ask(event) {
    event.preventDefault();
    if (state.ask) return;
    const msg = $('ask-message');
    const problem = !state.image ? 'Choose an image file or take a camera frame first.' : PromptProblem() || BudgetProblem();
    if (problem) {
      SetMessage(msg, problem, true);
      return;
    }
    if (!state.health) await RefreshHealth();
    if (!state.health) {
      SetMessage(msg, 'The service cannot be reached.', true);
      return;
    }

    const usePrep = state.prep && (state.prep.state === 'PREPARING' || state.prep.state === 'READY') && PrepMatchesImage();
    let key;
    if (usePrep) {
      const g = state.prep.ref.binding.final_generation;
      key = KeyOf(state.prep.ref.binding.session_id, g, g);
    } else {
      key = KeyOf(state.sessionId, state.generation + 1, state.generation + 1);
    }
    state.generation = key.generation;

    const answer = $('answer');
    answer.textContent = '';
    $('metrics').hidden = true;
    SetMessage(msg, usePrep ? 'Asking about the prepared frame…' : 'Asking…', false);
    const ask = { controller: new AbortController(), key, stopped: false, finished: false };
    state.ask = ask;
    answer.setAttribute('aria-busy', 'true');
    UpdateControls();

    let idleTimer = null;
    const armIdle = () => {
      clearTimeout(idleTimer);
      idleTimer = setTimeout(() => ask.controller.abort(new DOMException('idle', 'TimeoutError')), kStreamIdleMs);
    };
    let outcome = null;   // text shown when the stream is over
    let outcomeIsError = false;
    try {
      const body = {
        key,
        image: await DataUrl(state.image),
        max_tokens: Number($('max-tokens').value),
        prompt: $('prompt').value,
      };
      if (usePrep) body.prepared = state.prep.ref;
      armIdle();
      const response = await fetch('/v1/vlm/completions', {
        method: 'POST',
        headers: IdentityHeaders(key),
        body: JSON.stringify(body),
        signal: ask.controller.signal,
        cache: 'no-store',
      });
      if (!response.ok) {
        const refusal = await ReadRefusal(response);
        throw new UserError(refusal.text);
      }
      if (!response.body) throw new UserError('This browser cannot read streamed answers.');
      SetMessage(msg, '', false);
      let gotDone = false;
      let gotEnd = false;
      const parser = new EventStreamParser((name, data) => {
        if (data === '[DONE]') {
          gotEnd = true;
          return;
        }
        let payload;
        try { payload = JSON.parse(data); } catch (e) { return; }
        if (name === 'token') {
          answer.append(document.createTextNode(payload.text ?? ''));
        } else if (name === 'done') {
          gotDone = true;
          ShowMetrics(payload);
        } else if (name === 'error') {
          outcomeIsError = true;
          outcome = payload.code === 'inference_failed' || (payload.error && payload.error.code)
            ? 'The model failed while answering' + (payload.error && payload.error.message ? ': ' + payload.error.message : '') + '.'
            : 'The model failed while answering.';
        }
      });
      const reader = response.body.getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        armIdle();
        parser.Push(value);
      }
      parser.Finish();
      if (!outcome) {
        if (gotDone) outcome = '';
        else if (ask.stopped) outcome = 'Stopped.';
        else {
          outcome = 'The answer ended early: the connection closed before it was complete.';
          outcomeIsError = true;
        }
      }
    } catch (e) {
      if (e instanceof UserError) {
        outcome = e.message;
        outcomeIsError = true;
      } else if (ask.stopped) {
        outcome = 'Stopped.';
      } else if (ask.controller.signal.aborted) {
        outcome = 'The service stopped sending; the request was abandoned.';
        outcomeIsError = true;
      } else {
        outcome = 'The service could not be reached.';
        outcomeIsError = true;
      }
    } finally {
      clearTimeout(idleTimer);
      ask.finished = true;
      state.ask = null;
      answer.setAttribute('aria-busy', 'false');
      if (usePrep) EndPrepPolling(false);
      SetMessage(msg, outcome || '', outcomeIsError);
      UpdateControls();
      RefreshHealth();
    }
  }

  async function Stop() {
    const ask = state.ask;
    if (!ask || ask.stopped) return;
    ask.stopped = true;
    UpdateControls();
    SetMessage($('ask-message'), 'Stopping…', false);
    try {
      const r = await FetchWithTimeout('/v1/cancel', {
        method: 'POST',
        headers: IdentityHeaders(ask.key),
        body: JSON.stringify({ key: ask.key }),
      }, kRequestTimeoutMs);
      if (!r.ok && !ask.finished) {
        const refusal = await ReadRefusal(r);
        if (refusal.code !== 'not_active') SetMessage($('ask-message'), refusal.text, true);
      }
    } catch (e) {
      // The abort below ends the request either way.
    }
    // A cancelled stream closes by itself; drop the connection if it does not.
    setTimeout(() => { if (!ask.finished) ask.controller.abort(); }, kCancelGraceMs);
  }

  // ---------- visual preparation ----------

  function PrepMatchesImage() {
    const p = state.prep;
    if (!p || !state.image) return false;
    const a = p.imageBytes;
    const b = state.image.bytes;
    return a === b || (a.length === b.length && a.every((x, i) => x === b[i]));
  }

  function ShowPrepState(text, isError) {
    const el = $('prepare-state');
    el.textContent = text;
    el.classList.toggle('error', Boolean(isError));
  }

  const kPrepStateText = {
    PREPARING: 'Preparing: the vision encoder is running…',
    READY: 'Ready: ask now to use the prepared frame.',
    CONSUMING: 'In use by the question.',
    EXPIRED: 'Expired: the prepared frame was not used within 30 s.',
    CANCELLED: 'Finished or discarded.',
    FAILED: 'Failed: the vision encoder could not prepare this frame.',
  };

  async function Prepare() {
    if (!state.image || state.image.type !== 'image/jpeg') return;
    if (!state.health) await RefreshHealth();
    if (!state.health || state.health.visual_prepare_version !== 1) {
      ShowPrepState('Visual preparation is not available on this service.', true);
      return;
    }
    EndPrepPolling(false);
    const bytes = state.image.bytes;
    try {
      const source = state.generation;
      const eventId = 'wake-' + RandomHex(8);
      const binding = {
        camera_instance_id: state.cameraId,
        epoch: state.cameraEpoch,
        event_id: eventId,
        final_generation: source + 1,
        frame_id: 'frame-' + (state.frameCounter || 1),
        image_sha256: await Sha256Hex(bytes),
        session_id: state.sessionId,
        source_generation: source,
      };
      const eventHash = await Sha256Hex(encoder.encode(eventId));
      const prepareKey = KeyOf(state.sessionId, 'prep-' + eventHash.slice(0, 32), source);
      ShowPrepState('Sending the frame…', false);
      const r = await FetchWithTimeout('/v1/vlm/prepare', {
        method: 'POST',
        headers: IdentityHeaders(prepareKey),
        body: JSON.stringify({ binding, image: await DataUrl(state.image), key: prepareKey }),
      }, kRequestTimeoutMs);
      if (r.status !== 202) {
        const refusal = await ReadRefusal(r);
        // Here no frame was prepared yet: "no longer usable" would mislead.
        ShowPrepState(refusal.code === 'prepared_invalid'
          ? 'The service could not prepare this frame. Try again, or ask without preparation.'
          : refusal.text, true);
        return;
      }
      const { prepared } = await r.json();
      state.prep = { ref: prepared, prepareKey, imageBytes: bytes, state: 'PREPARING', timer: null, acceptedAt: performance.now() };
      ShowPrepState(kPrepStateText.PREPARING, false);
      UpdateControls();
      PollPrep(state.prep);
    } catch (e) {
      ShowPrepState(e instanceof UserError ? e.message : 'The frame could not be prepared.', true);
    }
  }

  async function PollPrep(prep) {
    if (state.prep !== prep) return;
    try {
      const r = await FetchWithTimeout('/v1/vlm/prepared/' + encodeURIComponent(prep.ref.token), {
        headers: IdentityHeaders(prep.prepareKey),
      }, kRequestTimeoutMs);
      if (state.prep !== prep) return;
      if (!r.ok) {
        const refusal = await ReadRefusal(r);
        prep.state = 'GONE';
        ShowPrepState(refusal.text, true);
        UpdateControls();
        return;
      }
      const status = await r.json();
      prep.state = status.state;
      let text = kPrepStateText[status.state] || status.state;
      if (status.state === 'CANCELLED') {
        text = status.unclaimed ? 'Discarded.' : 'Used by the question; the prepared features are released.';
      }
      if (status.state === 'READY' || status.state === 'PREPARING') {
        const left = Math.max(0, 30 - (performance.now() - prep.acceptedAt) / 1000);
        text += ` (${Math.ceil(left)} s left)`;
      }
      if (status.vision_start_ns != null && status.vision_end_ns != null) {
        text += ` Vision: ${FormatMs((status.vision_end_ns - status.vision_start_ns) / 1e6)}.`;
      }
      ShowPrepState(text, status.state === 'FAILED' || status.state === 'EXPIRED');
      UpdateControls();
      if (status.state === 'PREPARING' || status.state === 'READY' || status.state === 'CONSUMING') {
        prep.timer = setTimeout(() => PollPrep(prep), kPreparePollMs);
      }
    } catch (e) {
      if (state.prep === prep) prep.timer = setTimeout(() => PollPrep(prep), kPreparePollMs * 3);
    }
  }

  // After the question that used it ends, one last status read shows the outcome.
  function EndPrepPolling(discard) {
    const prep = state.prep;
    if (!prep) return;
    clearTimeout(prep.timer);
    if (discard) {
      state.prep = null;
      UpdateControls();
      return;
    }
    PollPrep(prep);
  }

  async function CancelPrep() {
    const prep = state.prep;
    if (!prep) return;
    try {
      const r = await FetchWithTimeout('/v1/vlm/prepare/cancel', {
        method: 'POST',
        headers: IdentityHeaders(prep.prepareKey),
        body: JSON.stringify({ key: prep.prepareKey }),
      }, kRequestTimeoutMs);
      if (!r.ok) {
        ShowPrepState((await ReadRefusal(r)).text, true);
        return;
      }
      ShowPrepState('Discarded.', false);
    } catch (e) {
      ShowPrepState('The service could not be reached.', true);
    }
    EndPrepPolling(true);
  }

  // ---------- wiring ----------

  $('health-refresh').addEventListener('click', RefreshHealth);
  $('image-file').addEventListener('change', OnFileChosen);
  $('camera-start').addEventListener('click', StartCamera);
  $('camera-stop').addEventListener('click', StopCamera);
  $('camera-capture').addEventListener('click', CaptureFrame);
  $('prompt').addEventListener('input', UpdateControls);
  $('max-tokens').addEventListener('input', UpdateControls);
  $('ask-form').addEventListener('submit', Ask);
  $('stop').addEventListener('click', Stop);
  $('prepare').addEventListener('click', Prepare);
  $('prepare-cancel').addEventListener('click', CancelPrep);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) RefreshHealth(); });
  setInterval(() => { if (!document.hidden) RefreshHealth(); }, kHealthPeriodMs);
  UpdateControls();
  RefreshHealth();
})();
