// Peer reference for the tokenizer tests: encodes and decodes with the
// @lenml/tokenizers implementation of the tokenizer.json format.
// Usage: node peer_tokenize.js <tokenizer dir> <request.json> <answer.json>
//   request: {"texts": [string...], "ids": [[int...]...]}
//   answer:  {"encoded": [[int...]...], "decoded": [string...]}
// Texts are given as base64 of their bytes so that invalid UTF-8 reaches
// the peer unchanged (it decodes them with the standard UTF-8 decoder).
'use strict';
process.on('uncaughtException', (e) => {
  process.stderr.write(`peer_tokenize: ${e.message}\n`);
  process.exit(1);
});
const fs = require('fs');
const path = require('path');
const { TokenizerLoader } = require('@lenml/tokenizers');

const [dir, requestPath, answerPath] = process.argv.slice(2);
const tokenizer = TokenizerLoader.fromPreTrained({
  tokenizerJSON: JSON.parse(fs.readFileSync(path.join(dir, 'tokenizer.json'), 'utf8')),
  tokenizerConfig: JSON.parse(fs.readFileSync(path.join(dir, 'tokenizer_config.json'), 'utf8')),
});
const request = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
const answer = { encoded: [], decoded: [] };
for (const b64 of request.texts) {
  const text = Buffer.from(b64, 'base64').toString('utf8');
  answer.encoded.push(tokenizer.encode(text, { add_special_tokens: false }));
}
for (const ids of request.ids) {
  if (ids.length === 0) {  // the peer refuses an empty list
    answer.decoded.push('');
    continue;
  }
  answer.decoded.push(tokenizer.decode(ids, {
    skip_special_tokens: false, clean_up_tokenization_spaces: false,
  }));
}
fs.writeFileSync(answerPath, JSON.stringify(answer));
