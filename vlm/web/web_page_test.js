// Browser test of the web page: serves index.html, app.js and style.css with
// a fake service API on an ephemeral loopback port, drives headless Chromium
// through playwright-core and checks what a user sees.
//
// Usage: node web_page_test.js <web dir> <node_modules dir> <chromium> [screenshot.png]
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const crypto = require('node:crypto');
const os = require('node:os');
const path = require('node:path');

const [webDir, nodeModules, chromiumPath, screenshotPath] = process.argv.slice(2);
const { chromium } = require(path.join(nodeModules, 'playwright-core'));

const kInstance = '1a2b3c-4d5e-6f70';
// A 1 x 1 PNG; the fake service only checks that the page sends these bytes.
const kPng = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
    'base64');
const kTokens = ['A red ', 'square ', 'on white — ', 'nothing\nelse.'];
const kMetrics = {
  completion_tokens: 4, decode_ms: 321.5, feature_bytes: 0, finish_reason: 'stop',
  peak_rss_kib: 524288, prepare_accepted_ns: 0, prepared_hit: false, prepared_vision_ms: 0,
  prepared_wait_ms: 0, prompt_tokens: 300, tokens_per_second: 12.46, total_ms: 1500.25,
  ttft_ms: 842.7, vision_end_ns: 0, vision_ms: 611.2, vision_calls: 1, vision_start_ns: 0,
};

// ---------- fake service ----------

const assets = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'application/javascript; charset=utf-8'],
  '/style.css': ['style.css', 'text/css; charset=utf-8'],
};

const seen = { completions: [], cancels: [], errors: [] };
let mode = 'stream';           // what the next completion gets: 'stream', 'hang' or {refuse}
let hangingResponse = null;
let prepareOn = false;
let prepared = null;           // {ref, key, statusReads, consumed}
let prepareRefusal = null;     // [status, code, message] for the next preparation

function Json(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', Connection: 'close', ...headers });
  res.end(JSON.stringify(body));
}

function IdentityOk(req, key) {
  return req.headers['x-service-instance'] === kInstance &&
         req.headers['x-session-id'] === key.session_id &&
         req.headers['x-turn-id'] === key.turn_id &&
         req.headers['x-generation'] === String(key.generation);
}

function Event(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

function Identified(name, data, key, seq) {
  return Event(name, { ...data, instance_id: kInstance, key, kind: name, seq });
}

// Writes the stream in small, uneven pieces that split events, lines and
// multi-byte characters, with pauses so that the page sees several chunks.
async function WriteSplit(res, text) {
  const bytes = Buffer.from(text, 'utf8');
  const sizes = [1, 7, 3, 19, 2, 11, 5];
  for (let at = 0, i = 0; at < bytes.length; i++) {
    const n = sizes[i % sizes.length];
    res.write(bytes.subarray(at, at + n));
    at += n;
    if (i % 4 === 0) await new Promise((r) => setTimeout(r, 5));
  }
}

async function Completion(req, res, body) {
  let parsed;
  try { parsed = JSON.parse(body); } catch (e) { parsed = null; }
  seen.completions.push({ body: parsed, headers: req.headers });
  const key = parsed && parsed.key;
  if (!key || !IdentityOk(req, key)) {
    seen.errors.push('completion without a matching identity');
    return Json(res, 409, { error: { code: 'stale_request', message: 'request identity mismatch' } });
  }
  const identity = { 'X-Service-Instance': kInstance, 'X-Session-Id': key.session_id,
                     'X-Turn-Id': key.turn_id, 'X-Generation': String(key.generation) };
  if (parsed.prepared) {
    const b = prepared && prepared.ref.binding;
    const image = Buffer.from(parsed.image.replace(/^data:image\/jpeg;base64,/, ''), 'base64');
    if (!b || JSON.stringify(parsed.prepared) !== JSON.stringify(prepared.ref) ||
        key.generation !== b.final_generation || key.turn_id !== String(b.final_generation) ||
        key.session_id !== b.session_id || Sha256(image) !== b.image_sha256) {
      seen.errors.push('prepared completion mismatch');
      return Json(res, 400, { error: { code: 'invalid_request', message: 'prepared completion mismatch' } });
    }
    prepared.consumed = true;
  }
  if (mode.refuse) {
    const [status, code, message] = mode.refuse;
    return Json(res, status, { error: { code, message } }, identity);
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', Connection: 'close', ...identity });
  if (mode === 'hang') {
    res.write(Identified('token', { text: 'Thinking' }, key, 1));
    hangingResponse = { res, key };
    return;
  }
  let seq = 0;
  let text = '';
  for (const t of kTokens) text += Identified('token', { text: t }, key, ++seq);
  text += Identified('done', kMetrics, key, ++seq);
  text += 'data: [DONE]\n\n';
  await WriteSplit(res, text);
  res.end();
}

function Sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// Checks a preparation the way the service does: the key derives from the
// binding and the hash from the frame.
function Prepare(req, res, body) {
  if (prepareRefusal) {
    const [status, code, message] = prepareRefusal;
    prepareRefusal = null;
    return Json(res, status, { error: { code, message } });
  }
  const p = JSON.parse(body);
  const b = p.binding;
  const image = Buffer.from(p.image.replace(/^data:image\/jpeg;base64,/, ''), 'base64');
  const expectedKey = { generation: b.source_generation, session_id: b.session_id,
                        turn_id: 'prep-' + Sha256(Buffer.from(b.event_id, 'utf8')).slice(0, 32) };
  const problems = [];
  if (JSON.stringify(p.key) !== JSON.stringify(expectedKey)) problems.push('prepare key');
  if (!IdentityOk(req, p.key)) problems.push('identity headers');
  if (!p.image.startsWith('data:image/jpeg;base64,') || image[0] !== 0xff || image[1] !== 0xd8) problems.push('not a JPEG');
  if (Sha256(image) !== b.image_sha256) problems.push('image hash');
  if (Object.keys(b).length !== 8 || b.final_generation !== b.source_generation + 1) problems.push('binding');
  for (const id of [b.session_id, b.event_id, b.frame_id, b.camera_instance_id]) {
    if (!/^[-.0-9:A-Z_a-z]{1,128}$/.test(id)) problems.push('identifier ' + id);
  }
  if (problems.length) {
    seen.errors.push('preparation: ' + problems.join(', '));
    return Json(res, 400, { error: { code: 'invalid_request', message: 'invalid preparation binding' } });
  }
  const ref = { binding: b, instance_id: kInstance, prepare_key: p.key, token: 'ab'.repeat(16) };
  prepared = { ref, key: p.key, statusReads: 0, consumed: false };
  Json(res, 202, { prepared: ref });
}

function PreparedStatus(req, res, token) {
  if (!prepared || token !== prepared.ref.token || !IdentityOk(req, prepared.key)) {
    seen.errors.push('status query without a matching preparation');
    return Json(res, 409, { error: { code: 'prepared_invalid', message: 'preparation unavailable' } });
  }
  prepared.statusReads += 1;
  const state = prepared.consumed ? 'CANCELLED' : prepared.statusReads < 2 ? 'PREPARING' : 'READY';
  const ready = state !== 'PREPARING';
  Json(res, 200, {
    feature_bytes: state === 'READY' ? 1720320 : 0, prepare_accepted_ns: 1000000000,
    prepared: prepared.ref, state, unclaimed: !prepared.consumed,
    vision_end_ns: ready ? 1412000000 : null, vision_start_ns: 1001000000,
  });
}

function Cancel(req, res, body) {
  let parsed;
  try { parsed = JSON.parse(body); } catch (e) { parsed = null; }
  seen.cancels.push({ body: parsed, headers: req.headers });
  const active = hangingResponse;
  if (!parsed || !parsed.key || !IdentityOk(req, parsed.key)) {
    return Json(res, 409, { error: { code: 'stale_request', message: 'request identity mismatch' } });
  }
  if (!active || JSON.stringify(active.key) !== JSON.stringify(parsed.key)) {
    return Json(res, 409, { error: { code: 'not_active', message: 'request is not active' } });
  }
  hangingResponse = null;
  Json(res, 200, { cancelling: true });
  // A cancelled stream ends without a done event or end marker.
  active.res.end();
}

function Serve(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (req.method === 'GET' && url.pathname === '/health') {
      return Json(res, 200, {
        busy: false, context_length: 4096, instance_id: kInstance, model: 'Gemma4-E2B',
        pid: 4242, platform: 'QX40', ready: true, resident: true, status: 'ok',
        text_load_ms: 2345.6, vision_load_ms: 812.3,
        ...(prepareOn ? { prepared_count: prepared && !prepared.consumed ? 1 : 0, visual_prepare_version: 1 } : {}),
      });
    }
    if (req.method === 'GET' && assets[url.pathname]) {
      const [file, type] = assets[url.pathname];
      res.writeHead(200, { 'Content-Type': type, Connection: 'close' });
      return res.end(fs.readFileSync(path.join(webDir, file)));
    }
    if (req.method === 'POST' && url.pathname === '/v1/vlm/completions') {
      Completion(req, res, body).catch((e) => seen.errors.push(String(e)));
      return;
    }
    if (req.method === 'POST' && url.pathname === '/v1/cancel') return Cancel(req, res, body);
    if (prepareOn && req.method === 'POST' && url.pathname === '/v1/vlm/prepare') return Prepare(req, res, body);
    if (prepareOn && req.method === 'GET' && url.pathname.startsWith('/v1/vlm/prepared/')) {
      return PreparedStatus(req, res, url.pathname.slice(17));
    }
    seen.errors.push(`unexpected ${req.method} ${url.pathname}`);
    Json(res, 404, { error: { code: 'not_found', message: 'endpoint not found' } });
  });
}

// ---------- the test ----------

async function Main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'web-page-test-'));
  const server = http.createServer(Serve);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const imagePath = path.join(tmp, 'square.png');
  fs.writeFileSync(imagePath, kPng);

  // A persistent context is how playwright takes a fresh --user-data-dir.
  const context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           // A synthetic camera, granted without a prompt.
           '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
    permissions: ['camera'],
    viewport: { width: 390, height: 844 },
    timeout: 60000,
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.setDefaultTimeout(15000);
    await page.goto(base + '/');

    // Health document shown.
    await page.locator('#h-model').filter({ hasText: 'Gemma4-E2B' }).waitFor();
    assert.equal(await page.textContent('#h-platform'), 'QX40');
    assert.match(await page.textContent('#h-context'), /4,096 tokens/);
    assert.equal(await page.textContent('#h-instance'), kInstance);
    assert.match(await page.textContent('#h-text-load'), /2\.35 s/);
    assert.equal(await page.textContent('#h-busy'), 'no');
    assert.equal(await page.isHidden('#prepare-box'), true, 'no preparation offered when off');

    // Prompt byte count counts UTF-8 bytes, not characters.
    await page.fill('#prompt', 'Was ist auf dem Bild? ü');
    assert.equal(await page.textContent('#prompt-count'), '24 / 2000 bytes');

    // Asking without an image is refused on the page.
    await page.click('#ask');
    assert.match(await page.textContent('#ask-message'), /Choose an image/);

    // Pick the image, ask, and see the streamed answer and the metrics.
    await page.setInputFiles('#image-file', imagePath);
    await page.locator('#preview-box').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#image-info'), /PNG/);
    await page.fill('#max-tokens', '42');
    await page.click('#ask');
    await page.locator('#metrics').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#answer'), kTokens.join(''));
    const metrics = await page.textContent('#metrics');
    assert.match(metrics, /Time to first token\s*843 ms/);
    assert.match(metrics, /Tokens per second\s*12\.5/);
    assert.match(metrics, /Vision time\s*611 ms/);
    assert.match(metrics, /Finish reason\s*stop/);
    assert.equal(await page.textContent('#ask-message'), '');
    assert.equal(await page.getAttribute('#answer', 'aria-live'), 'polite');

    assert.equal(seen.completions.length, 1);
    const first = seen.completions[0].body;
    assert.equal(first.max_tokens, 42);
    assert.equal(first.prompt, 'Was ist auf dem Bild? ü');
    assert.equal(first.image, 'data:image/png;base64,' + kPng.toString('base64'));
    assert.equal(first.key.turn_id, String(first.key.generation));
    assert.match(first.key.session_id, /^[-.0-9:A-Z_a-z]{1,128}$/);

    // Every refusal is shown as a clear message, and the page is usable again.
    const refusals = [
      [[409, 'service_busy', 'inference is still active'], /The model is busy with another request/],
      [[409, 'stale_request', 'request identity mismatch'], /service was restarted/],
      [[400, 'invalid_request', 'PNG signature does not match declared media type'],
       /refused the image: PNG signature does not match declared media type\. Use a JPEG or PNG/],
      [[413, 'payload_too_large', 'HTTP request body exceeds 12 MiB'], /image is too large/],
      [[400, 'invalid_request', 'max_tokens must be in [1, 256]'], /refused the request: max_tokens must be/],
    ];
    for (const [refusal, expected] of refusals) {
      mode = { refuse: refusal };
      const before = seen.completions.length;
      await page.click('#ask');
      await page.waitForFunction((n) => document.getElementById('ask').disabled === false &&
                                        document.getElementById('ask-message').classList.contains('error'), before);
      assert.equal(seen.completions.length, before + 1);
      assert.match(await page.textContent('#ask-message'), expected, refusal[1]);
      assert.equal(await page.isEnabled('#ask'), true);
      assert.equal(await page.isDisabled('#stop'), true);
      assert.equal(await page.textContent('#answer'), '');
      const body = seen.completions[before].body;
      assert.equal(body.key.generation, seen.completions[before - 1].body.key.generation + 1,
                   'every ask is a new turn');
      await page.fill('#prompt', 'Was ist auf dem Bild? ü');  // clears the message for the next case
      await page.evaluate(() => { document.getElementById('ask-message').className = 'message'; });
    }

    // Stop cancels the running request by its key.
    mode = 'hang';
    await page.click('#ask');
    await page.locator('#answer').filter({ hasText: 'Thinking' }).waitFor();
    assert.equal(await page.isEnabled('#stop'), true);
    await page.click('#stop');
    await page.locator('#ask-message').filter({ hasText: 'Stopped.' }).waitFor();
    assert.equal(seen.cancels.length, 1);
    assert.deepEqual(seen.cancels[0].body.key, seen.completions[seen.completions.length - 1].body.key);
    assert.equal(await page.isEnabled('#ask'), true);
    assert.equal(await page.isDisabled('#stop'), true);

    // With visual preparation on: take a camera frame, prepare it, watch the
    // state, and ask about it with the prepared reference.
    mode = 'stream';
    prepareOn = true;
    await page.click('#health-refresh');
    await page.locator('#prepare-box').waitFor({ state: 'visible' });
    await page.click('#camera-start');
    await page.locator('#camera-capture').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('camera').videoWidth > 0);
    await page.click('#camera-capture');
    await page.locator('#image-info').filter({ hasText: 'JPEG' }).waitFor();
    // A refused preparation says so, and the frame can be prepared again.
    prepareRefusal = [409, 'prepared_invalid', 'preparation unavailable'];
    await page.click('#prepare');
    await page.locator('#prepare-state').filter({ hasText: 'could not prepare this frame' }).waitFor();
    assert.equal(await page.isEnabled('#prepare'), true);
    assert.equal(prepared, null);
    await page.click('#prepare');
    await page.locator('#prepare-state').filter({ hasText: 'Ready' }).waitFor();
    assert.ok(prepared && prepared.statusReads >= 2, 'status polled until ready');
    assert.equal(await page.textContent('#ask'), 'Ask about prepared frame');
    await page.click('#camera-stop');
    await page.click('#ask');
    await page.locator('#metrics').waitFor({ state: 'visible' });
    await page.locator('#prepare-state').filter({ hasText: 'Used by the question' }).waitFor();
    const last = seen.completions[seen.completions.length - 1].body;
    assert.deepEqual(last.prepared, prepared.ref);
    assert.equal(prepared.consumed, true);
    assert.equal(await page.textContent('#answer'), kTokens.join(''));
    assert.equal(await page.textContent('#ask'), 'Ask');
    if (screenshotPath) await page.screenshot({ path: screenshotPath, fullPage: true });

    assert.deepEqual(pageErrors, []);
    assert.deepEqual(seen.errors, []);
    console.log('web page test: passed');
  } finally {
    await context.close();
    server.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

Main().catch((e) => {
  console.error(e);
  console.error('fake service noticed:', JSON.stringify(seen.errors));
  process.exit(1);
});
