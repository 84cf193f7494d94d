// The official OpenAI client for JavaScript (npm package openai, the version
// scripts/fetch-openai-client pins) against the real server on the tiny
// synthetic model, started in a private mount namespace: the model list,
// whole and streamed answers with usage, the stop rule, a stream the client
// aborts (which frees the service at once), and the busy answer as the
// client's own RateLimitError when its retries are off.
//
// Usage: node openai_client_test.js <node_modules dir> <server binary> <model home>
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');

const [nodeModules, serverPath, modelHome] = process.argv.slice(2);
const OpenAI = require(path.join(nodeModules, 'openai'));
const { kStartupMs, GradientPng, FreePort, Server } =
    require(path.join(__dirname, '..', 'web', 'testing', 'test_server.js'));

const kModel = 'gemma4-e2b';

// ---------- the scenarios ----------

function Messages(image) {
  return [
    { role: 'system', content: 'Answer in one sentence.' },
    { role: 'user', content: [
      { type: 'text', text: 'What is in the frame?' },
      { type: 'image_url', image_url: { url: image } },
    ] },
  ];
}

async function Busy(base) {
  const r = await fetch(base + '/health', { cache: 'no-store' });
  return (await r.json()).busy;
}

// Polls health (bounded) until the service is free; no timing is asserted.
async function WaitUntilIdle(base) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (!(await Busy(base))) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('the service stayed busy');
}

// Byte-safe cut points: the string's code points.
function CodePoints(text) { return Array.from(text); }

async function ModelList(client) {
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.deepEqual(ids, [kModel]);
  assert.equal((await client.models.retrieve(kModel)).id, kModel);
}

async function WholeAndStreamed(client, image) {
  const whole = await client.chat.completions.create(
      { model: kModel, messages: Messages(image), max_tokens: 16 });
  assert.equal(whole.object, 'chat.completion');
  assert.equal(whole.choices.length, 1);
  assert.equal(whole.choices[0].message.role, 'assistant');
  assert.equal(typeof whole.choices[0].message.content, 'string');
  assert.ok(['stop', 'length'].includes(whole.choices[0].finish_reason));
  // 280 image placeholders and the block's two ends are part of the prompt.
  assert.ok(whole.usage.prompt_tokens > 282, JSON.stringify(whole.usage));
  assert.ok(whole.usage.completion_tokens <= 16);
  assert.equal(whole.usage.total_tokens, whole.usage.prompt_tokens + whole.usage.completion_tokens);

  const stream = await client.chat.completions.create({
    model: kModel, messages: Messages(image), max_completion_tokens: 16, stream: true,
    stream_options: { include_usage: true },
  });
  let content = '';
  let finish = null;
  let usage = null;
  const ids = new Set();
  let first = true;
  for await (const chunk of stream) {
    ids.add(chunk.id);
    if (first) assert.equal(chunk.choices[0].delta.role, 'assistant');
    first = false;
    if (chunk.usage) usage = chunk.usage;
    if (chunk.choices.length === 0) continue;
    content += chunk.choices[0].delta.content ?? '';
    if (chunk.choices[0].finish_reason) finish = chunk.choices[0].finish_reason;
  }
  assert.equal(ids.size, 1);
  // Greedy decoding: streamed or not, the same answer.
  assert.equal(content, whole.choices[0].message.content);
  assert.equal(finish, whole.choices[0].finish_reason);
  assert.deepEqual(usage, whole.usage);
  return whole.choices[0].message.content;
}

async function StopRule(client, image) {
  const full = (await client.chat.completions.create(
      { model: kModel, messages: Messages(image), max_tokens: 24 })).choices[0].message.content;
  const points = CodePoints(full);
  assert.ok(points.length >= 6, `the tiny model answered too little to cut: ${JSON.stringify(full)}`);
  const middle = Math.floor(points.length / 2);
  const stop = points.slice(middle, middle + 2).join('');
  const expected = full.slice(0, full.indexOf(stop));

  const cut = await client.chat.completions.create(
      { model: kModel, messages: Messages(image), max_tokens: 24, stop });
  assert.equal(cut.choices[0].message.content, expected);
  assert.equal(cut.choices[0].finish_reason, 'stop');

  const stream = await client.chat.completions.create(
      { model: kModel, messages: Messages(image), max_tokens: 24, stop: [stop, 'zzzz'], stream: true });
  let content = '';
  let finish = null;
  for await (const chunk of stream) {
    content += chunk.choices[0]?.delta.content ?? '';
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  assert.equal(content, expected);
  assert.equal(finish, 'stop');
}

async function AbortedStreamAndBusy(client, base, image) {
  const stream = await client.chat.completions.create(
      { model: kModel, messages: Messages(image), max_tokens: 256, stream: true });
  const chunks = stream[Symbol.asyncIterator]();
  assert.equal((await chunks.next()).value.choices[0].delta.role, 'assistant');
  assert.equal(typeof (await chunks.next()).value.choices[0].delta.content, 'string');

  // While it runs, the service is busy: with retries off, the client raises
  // its own rate-limit error, carrying the protocol's error body.
  const impatient = new OpenAI({ baseURL: base + '/v1', apiKey: 'unused', maxRetries: 0 });
  await assert.rejects(
      impatient.chat.completions.create({ model: kModel, messages: Messages(image) }),
      (e) => {
        assert.ok(e instanceof OpenAI.RateLimitError, String(e));
        assert.equal(e.status, 429);
        assert.equal(e.code, 'service_busy');
        assert.equal(e.headers.get('retry-after'), '1');
        return true;
      });

  stream.controller.abort();
  await WaitUntilIdle(base);
  // Free again: the next answer is served.
  const next = await client.chat.completions.create(
      { model: kModel, messages: Messages(image), max_tokens: 1 });
  assert.ok(next.usage.completion_tokens <= 1);
}

async function Refusal(client, image) {
  await assert.rejects(
      client.chat.completions.create({
        model: kModel,
        messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'https://example.com/a.jpg' } }] }],
      }),
      (e) => {
        assert.ok(e instanceof OpenAI.BadRequestError, String(e));
        assert.match(e.message, /remote image URLs are not fetched/);
        assert.equal(e.param, 'messages[0].content[0]');
        return true;
      });
  await assert.rejects(
      client.chat.completions.create({ model: kModel, messages: Messages(image), n: 2 }),
      (e) => e instanceof OpenAI.BadRequestError && e.param === 'n');
}

async function Main() {
  const port = await FreePort();
  const base = `http://127.0.0.1:${port}`;
  const server = new Server(serverPath, modelHome, port);
  const stopServer = () => { server.child.kill('SIGKILL'); process.exit(1); };
  process.once('SIGTERM', stopServer);
  process.once('SIGINT', stopServer);
  const image = 'data:image/png;base64,' + GradientPng(96, 64).toString('base64');
  try {
    await server.WaitListening(kStartupMs);
    const client = new OpenAI({ baseURL: base + '/v1', apiKey: 'unused' });
    await ModelList(client);
    await WholeAndStreamed(client, image);
    await StopRule(client, image);
    await AbortedStreamAndBusy(client, base, image);
    await Refusal(client, image);
    assert.doesNotMatch(server.err, /Request error:/);
    console.log('openai client test: passed');
  } catch (e) {
    console.error('server standard error:\n' + server.err);
    throw e;
  } finally {
    await server.Stop();
  }
}

Main().catch((e) => {
  console.error(e);
  process.exit(1);
});
