// SPDX-License-Identifier: MIT
// Decodes one file (or tells where its bytes go) away from the page's thread,
// so that a large image never freezes the page. The handler is in place at
// once, and waits for the module: a message that came before it would be lost.
const kvz = import('./kvz.js');

self.onmessage = async ({data: {name, bytes, form, explain: anatomy}}) => {
  let result;
  try {
    const {salvage, decodeLegacy, explain} = await kvz;
    result = anatomy ? explain(bytes, name) : form ? decodeLegacy(bytes, form) : salvage(bytes, name);
  } catch (e) {
    // A refusal (memory exhausted included), or the module failing to load or stopping.
    self.postMessage({error: {message: e.message, code: e.code ?? 'stopped', offset: e.offset ?? -1}});
    return;
  }
  const pixels = result.rgba ?? result.heatmap?.rgba;
  self.postMessage({result}, pixels ? [pixels.buffer] : []);
};
