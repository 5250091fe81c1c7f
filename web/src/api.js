// Signed requests to the identity service, as every device sends them: a JSON request document
// signed with the device's Ed25519 key over the request domain label and the exact body bytes.

import { base64Url, randomBytes, utf8 } from './encoding.js';

const REQUEST_LABEL = 'marrowick-request-v1\n';

// An operation the service refused: `code` is its error text, shown to people as it is.
export class Refusal extends Error {
  constructor(code) {
    // A request refused for its time is almost always a computer clock that is off.
    super(code === 'invalid or expired request'
      ? "invalid or expired request: check that this computer's clock is right"
      : code);
    this.code = code;
  }
}

export async function keyText(publicKey) {
  return base64Url(await crypto.subtle.exportKey('raw', publicKey));
}

export async function sign(privateKey, text) {
  return base64Url(await crypto.subtle.sign({ name: 'Ed25519' }, privateKey, utf8(text)));
}

// Runs `op` with `values` (texts) for the device holding `keys` and gives the reply's data.
// Throws a Refusal for a refused operation, an Error for anything else.
export async function call(session, op, values = {}) {
  const body = JSON.stringify({
    op,
    node_id: session.nodeId,
    nonce: base64Url(randomBytes(32)),
    time: Math.floor(Date.now() / 1000),
    values,
  });
  const signature = await sign(session.keys.privateKey, REQUEST_LABEL + body);
  let answer;
  try {
    answer = await fetch('/v1/request', {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Marrowick-Key': session.keyText,
        'X-Marrowick-Signature': signature,
      },
      body,
      cache: 'no-store',
    });
  } catch {
    throw new Error('The household service cannot be reached. Check the connection and try again.');
  }
  let reply;
  try {
    reply = await answer.json();
  } catch {
    throw new Error(`The household service answered ${answer.status} without a reply.`);
  }
  if (reply && reply.success === true) {
    if (reply.session_expires_at) session.sessionExpiresAt = reply.session_expires_at;
    return reply.data;
  }
  throw new Refusal(reply?.error?.code || `status ${answer.status}`);
}

// The node id of the household this page belongs to.
export async function householdNodeId() {
  const answer = await fetch('/health', { cache: 'no-store' });
  const health = await answer.json();
  if (!health.node_id) throw new Error('The household service did not name its node.');
  return health.node_id;
}
