// The authorisation pages and the bearer check seen through Node's fetch,
// as a browser-like client would use them: discovery, the consent page,
// the form submission with its Origin, redirects taken by hand, the code
// exchanged for an access token that opens "/mcp".

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const fixturePath = process.argv[2];
const fixture = spawn(fixturePath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: fixture.stdout });
const info = JSON.parse(await new Promise((resolve) => lines.once('line', resolve)));
const base = `http://127.0.0.1:${info.port}`;
const origin = 'https://alpha.example';

const failures = [];
async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`not ok - ${name}\n${error.stack}`);
  }
}

const authorizeParams = new URLSearchParams({
  response_type: 'code',
  client_id: info.clientId,
  redirect_uri: info.redirectUri,
  code_challenge_method: 'S256',
  code_challenge: 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
  resource: `${origin}/mcp`,
  state: 'xyz',
});

function hiddenFields(html) {
  const fields = new URLSearchParams();
  for (const match of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
    const value = match[2].replaceAll('&quot;', '"').replaceAll('&#x27;', "'").replaceAll('&lt;', '<')
      .replaceAll('&gt;', '>').replaceAll('&amp;', '&');
    fields.append(match[1], value);
  }
  return fields;
}

function submit(fields, headers = {}) {
  return fetch(`${base}/authorize`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', origin, ...headers },
    body: fields.toString(),
  });
}

await check('discovery documents name the public origin', async () => {
  for (const [path, key, value] of [
    ['/.well-known/oauth-protected-resource', 'resource', `${origin}/mcp`],
    ['/.well-known/oauth-authorization-server', 'issuer', origin],
  ]) {
    const reply = await fetch(base + path);
    assert.equal(reply.status, 200);
    assert.equal(reply.headers.get('cache-control'), 'no-store');
    assert.equal(reply.headers.get('pragma'), 'no-cache');
    assert.equal((await reply.json())[key], value);
  }
});

await check('consent page, approval, redirect with code, state and iss, token exchange', async () => {
  const page = await fetch(`${base}/authorize?${authorizeParams}`);
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('x-frame-options'), 'DENY');
  const fields = hiddenFields(await page.text());
  assert.equal([...fields.keys()].length, 8);
  assert.equal(fields.get('state'), 'xyz');
  fields.set('client_token', info.token);
  fields.set('action', 'approve');
  const reply = await submit(fields);
  assert.equal(reply.status, 303);
  const location = new URL(reply.headers.get('location'));
  assert.equal(location.origin + location.pathname, info.redirectUri);
  assert.deepEqual([...location.searchParams.keys()], ['code', 'state', 'iss']);
  assert.equal(location.searchParams.get('code').length, 43);
  assert.equal(location.searchParams.get('state'), 'xyz');
  assert.equal(location.searchParams.get('iss'), origin);
  assert.equal(reply.headers.get('referrer-policy'), 'no-referrer');

  const exchange = await fetch(`${base}/token`, {
    method: 'POST',
    body: new URLSearchParams({
      grant_type: 'authorization_code',
      client_id: info.clientId,
      code: location.searchParams.get('code'),
      code_verifier: 'dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk',
      redirect_uri: info.redirectUri,
    }),
  });
  assert.equal(exchange.status, 200);
  const tokens = await exchange.json();
  assert.deepEqual(Object.keys(tokens), ['access_token', 'expires_in', 'scope', 'token_type']);
  const mcp = await fetch(`${base}/mcp`, { method: 'POST', headers: { authorization: `Bearer ${tokens.access_token}` } });
  assert.equal(mcp.status, 200);
  assert.equal(await mcp.text(), `clt_user ${origin} remote`);
});

await check('refusals of the submission are pages, never redirects', async () => {
  const fields = new URLSearchParams(authorizeParams);
  fields.set('client_token', info.token);
  const cases = [
    [{ origin: 'https://evil.example' }, fields, 403],
    [{ 'content-type': 'application/json' }, fields, 400],
    [{}, new URLSearchParams([...fields, ['client_token', 'again']]), 400],
    [{}, new URLSearchParams([...fields].map(([k, v]) => [k, k === 'client_token' ? 'wrong' : v])), 401],
  ];
  for (const [headers, body, status] of cases) {
    const reply = await submit(body, headers);
    assert.equal(reply.status, status, JSON.stringify(headers));
    assert.equal(reply.headers.get('location'), null);
    assert.match(reply.headers.get('content-type'), /^text\/html/);
  }
});

await check('a denial redirects with access_denied without looking at the token', async () => {
  const fields = new URLSearchParams(authorizeParams);
  fields.set('action', 'deny');
  const reply = await submit(fields);
  assert.equal(reply.status, 303);
  const location = new URL(reply.headers.get('location'));
  assert.equal(location.searchParams.get('error'), 'access_denied');
});

await check('mcp without a token gets the challenge naming the metadata', async () => {
  const reply = await fetch(`${base}/mcp`, { method: 'POST', body: '{}' });
  assert.equal(reply.status, 401);
  assert.equal(reply.headers.get('www-authenticate'),
    `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource"`);
});

fixture.stdin.end();
await new Promise((resolve) => fixture.once('exit', resolve));
if (failures.length > 0) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
