// Browser test of the web page against the real server: starts vlm_web_server
// on a synthetic model home in a private mount namespace (its image directory
// on a fresh tmpfs), drives headless Chromium through playwright-core, and
// checks what a user sees.
//
// Usage: node web_server_test.js <web dir> <node_modules dir> <chromium>
//                                <server binary> <model home> <screenshot.png> <mode>
// mode "plain": the service as it starts by default: the health facts, a
//   streamed answer with its metrics, Stop, and the busy message of a second tab.
// mode "worker": the same with --enable_visual_prepare, where every inference
//   runs on the service's worker thread.
// mode "prepare": with --enable_visual_prepare: a camera frame prepared and
//   then asked about.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [webDir, nodeModules, chromiumPath, serverPath, modelHome, screenshotPath, mode] =
    process.argv.slice(2);
if (!['plain', 'worker', 'prepare'].includes(mode)) throw new Error('mode must be plain, worker or prepare');
const { chromium } = require(path.join(nodeModules, 'playwright-core'));
const { kStartupMs, GradientPng, FreePort, Server } = require('./testing/test_server.js');

const kFullBudget = 256;  // long enough to stop it while it runs
const kShortBudget = 6;
const kStepMs = 40;  // a held graph run: 256 tokens take at least 10 s

// ---------- the server ----------

function NamespaceMounts() {
  return fs.readFileSync('/proc/self/mounts', 'utf8').split('\n')
      .filter((line) => line.includes('qx40-mimic-vlm')).sort();
}

async function GetJson(base, what) {
  const r = await fetch(base + what, { cache: 'no-store' });
  return { status: r.status, body: await r.json() };
}

// ---------- page helpers ----------

async function AnswerPieces(page) {
  return page.evaluate(() => document.getElementById('answer').childNodes.length);
}

async function WaitAskFinished(page) {
  await page.waitForFunction(() => !document.getElementById('ask').disabled &&
                                   document.getElementById('stop').disabled, null, { timeout: 120000 });
}

async function ChooseImage(page, imagePath) {
  await page.setInputFiles('#image-file', imagePath);
  await page.locator('#preview-box').waitFor({ state: 'visible' });
}

// ---------- the test ----------

// A streamed answer with its metrics, Stop, and the busy message of a second
// tab; the preparation box is offered exactly when the service prepares.
async function PlainScenario({ context, page, base, imagePath, pageErrors }) {
  const prepareOn = mode !== 'plain';
  assert.equal(await page.textContent('#h-prepare'), prepareOn ? 'on (0 held)' : 'off');
  assert.equal(await page.isHidden('#prepare-box'), !prepareOn);

  // A streamed answer and its metrics.
  await ChooseImage(page, imagePath);
  assert.match(await page.textContent('#image-info'), /PNG/);
  assert.equal((await GetJson(base, '/metrics/latest')).status, 404);
  await page.fill('#max-tokens', String(kShortBudget));
  await page.click('#ask');
  await page.locator('#metrics').waitFor({ state: 'visible', timeout: 120000 });
  await WaitAskFinished(page);
  assert.equal(await page.textContent('#ask-message'), '');
  const latest = await GetJson(base, '/metrics/latest');
  assert.equal(latest.status, 200);
  const m = latest.body;
  assert.ok(m.completion_tokens >= 1 && m.completion_tokens <= kShortBudget, JSON.stringify(m));
  assert.equal(m.prepared_hit, false);
  assert.equal(m.vision_calls, 1);
  const pieces = await AnswerPieces(page);
  assert.ok(pieces >= 1 && pieces <= m.completion_tokens, `${pieces} pieces for ${JSON.stringify(m)}`);
  const shown = await page.textContent('#metrics');
  assert.ok(shown.includes(`${m.prompt_tokens} prompt · ${m.completion_tokens} answer`), shown);
  assert.match(shown, m.finish_reason === 'length' ? /Finish reason\s*length \(token budget reached\)/
                                                   : /Finish reason\s*stop \(end of answer\)/);
  assert.match(shown, /Time to first token\s*[\d.]+ (ms|s)/);
  assert.match(shown, /Tokens per second\s*[\d.]+/);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  const firstMetrics = JSON.stringify(m);

  // The answer is shown while it is being generated, and Stop cancels it
  // through the service.
  await page.fill('#max-tokens', String(kFullBudget));
  await page.click('#ask');
  await page.waitForFunction(() => document.getElementById('answer').childNodes.length > 0,
                             null, { timeout: 120000 });
  assert.equal(await page.isEnabled('#stop'), true, 'text shown before the answer ended');
  assert.equal((await GetJson(base, '/health')).body.busy, true);
  const cancelAnswer = page.waitForResponse((r) => r.url().endsWith('/v1/cancel'));
  await page.click('#stop');
  const cancel = await cancelAnswer;
  assert.equal(cancel.status(), 200);
  assert.deepEqual(await cancel.json(), { cancelling: true });
  await page.locator('#ask-message').filter({ hasText: 'Stopped.' }).waitFor();
  await WaitAskFinished(page);
  assert.ok(await AnswerPieces(page) < kFullBudget);
  assert.equal(await page.isVisible('#metrics'), false, 'a stopped answer has no metrics');
  assert.equal(JSON.stringify((await GetJson(base, '/metrics/latest')).body), firstMetrics,
               'a stopped answer records no metrics');
  assert.equal((await GetJson(base, '/health')).body.busy, false, 'Stop frees the model');

  // A second tab that asks while the first one streams is told the model is
  // busy. It is ready before the first tab asks, so that it asks at once.
  const second = await context.newPage();
  second.on('pageerror', (e) => pageErrors.push('second tab: ' + String(e)));
  await second.goto(base + '/');
  await second.locator('#h-model').filter({ hasText: 'Gemma4-E2B' }).waitFor();
  await ChooseImage(second, imagePath);
  await page.click('#ask');
  await page.waitForFunction(() => document.getElementById('answer').childNodes.length > 0,
                             null, { timeout: 120000 });
  await second.click('#ask');
  await second.locator('#ask-message').filter({ hasText: 'The model is busy with another request' }).waitFor();
  assert.equal(await second.isEnabled('#ask'), true);
  await second.locator('#h-busy').filter({ hasText: 'yes' }).waitFor();
  assert.equal(await page.isEnabled('#stop'), true, 'the first tab still streams');
  await page.click('#stop');
  await page.locator('#ask-message').filter({ hasText: 'Stopped.' }).waitFor();
  await WaitAskFinished(page);
  await second.close();
}

// With visual preparation: a camera frame, prepared and then asked about; the
// vision encoder runs once, before the question.
async function PrepareScenario({ page, base }) {
  assert.equal(await page.textContent('#h-prepare'), 'on (0 held)');
  await page.click('#camera-start');
  await page.locator('#camera-capture').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.getElementById('camera').videoWidth > 0);
  await page.click('#camera-capture');
  await page.locator('#image-info').filter({ hasText: 'JPEG' }).waitFor();
  await page.click('#camera-stop');
  await page.click('#prepare');
  await page.locator('#prepare-state').filter({ hasText: 'Ready' }).waitFor({ timeout: 120000 });
  assert.equal(await page.textContent('#ask'), 'Ask about prepared frame');
  await page.fill('#max-tokens', String(kShortBudget));
  await page.click('#ask');
  await page.locator('#metrics').waitFor({ state: 'visible', timeout: 120000 });
  await WaitAskFinished(page);
  await page.locator('#prepare-state').filter({ hasText: 'Used by the question' }).waitFor();
  assert.equal(await page.textContent('#ask-message'), '');
  const prepared = (await GetJson(base, '/metrics/latest')).body;
  assert.equal(prepared.prepared_hit, true, JSON.stringify(prepared));
  assert.equal(prepared.vision_calls, 1, 'the preparation\'s encoder run counts');
  assert.equal(prepared.vision_ms, 0);
  assert.match(await page.textContent('#metrics'), /Vision time\s*\S+( s| ms) \(prepared\)/);
  assert.equal(await page.textContent('#ask'), 'Ask');
  await page.screenshot({ path: screenshotPath, fullPage: true });
}

async function Main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'web-server-test-'));
  const imagePath = path.join(tmp, 'gradient.png');
  fs.writeFileSync(imagePath, GradientPng(96, 64));
  const mountsBefore = NamespaceMounts();
  const port = await FreePort();
  const base = `http://127.0.0.1:${port}`;
  // The tiny model writes a whole 256-token answer in a fraction of a second,
  // faster than a second tab can ask while it streams. Each graph run is held
  // as long as a decode step of the real model takes on a CPU, so that the
  // answers the scenarios stop are still running when they stop them.
  const slowDevice = mode === 'prepare' ? {} : { NQ_STANDIN_FAULT: `wait:times=0:stall_ms=${kStepMs}` };
  const server = new Server(serverPath, modelHome, port,
      [`--web_root=${webDir}`, ...(mode === 'plain' ? [] : ['--enable_visual_prepare'])], slowDevice);
  let context = null;
  let page = null;
  const stopServer = () => { server.child.kill('SIGKILL'); process.exit(1); };
  process.once('SIGTERM', stopServer);
  process.once('SIGINT', stopServer);
  try {
    await server.WaitListening(kStartupMs);
    const health = (await GetJson(base, '/health')).body;

    context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
      executablePath: chromiumPath,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             // A synthetic camera, granted without a prompt.
             '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
      permissions: ['camera'],
      viewport: { width: 1000, height: 1200 },
      timeout: 60000,
    });
    page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.setDefaultTimeout(60000);
    await page.goto(base + '/');

    // The health facts of this very server.
    await page.locator('#h-model').filter({ hasText: 'Gemma4-E2B' }).waitFor();
    assert.equal(await page.textContent('#h-platform'), 'QX40');
    assert.equal(await page.textContent('#h-instance'), health.instance_id);
    assert.match(await page.textContent('#h-context'), /4,096 tokens/);
    assert.equal(await page.textContent('#connection'), 'Ready');

    const t = { context, page, base, imagePath, pageErrors };
    if (mode === 'prepare') await PrepareScenario(t);
    else await PlainScenario(t);

    assert.deepEqual(pageErrors, []);
    assert.doesNotMatch(server.err, /Request error:/);
    console.log(`web server test (${mode}): passed; screenshot ${screenshotPath}`);
  } catch (e) {
    if (page) {
      await page.screenshot({ path: screenshotPath.replace(/\.png$/, '') + '-failed.png', fullPage: true })
          .catch(() => {});
    }
    console.error('server standard error:\n' + server.err);
    throw e;
  } finally {
    if (context) await context.close().catch(() => {});
    await server.Stop();
    fs.rmSync(tmp, { recursive: true, force: true });
    // Nothing of the server is left: no process, no mount on this side.
    assert.throws(() => process.kill(server.child.pid, 0), { code: 'ESRCH' });
    assert.deepEqual(NamespaceMounts(), mountsBefore);
  }
}

Main().catch((e) => {
  console.error(e);
  process.exit(1);
});
