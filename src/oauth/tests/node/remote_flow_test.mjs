// A remote AI client's whole OAuth journey against the running application,
// driven by the MCP TypeScript SDK's own OAuth client: discovery, the
// authorisation request with PKCE, consent given in headless Chromium, the
// code exchange, tools/list over the tunnel ingress with the access token, a
// refresh rotation, four calls in flight when the access token goes stale
// (an app restart forgets access tokens) that all refresh with the same
// refresh token and keep the grant, and a replayed refresh token that ends
// the grant.
//
//   node remote_flow_test.mjs PATH-TO-OMBRIX
//
// The tunnel is a stand-in client that announces a public origin; requests
// for that origin go to 127.0.0.1:17689 with its Host, as the real tunnel
// delivers them. Runs under the process tests' turn lock (CTest starts it
// through ombrix_own_loopback --port-turn). Exits 77 (skipped) when the npm packages are not installed.

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchChromium } from '../../../test_support/chromium.mjs';
import { portFree } from '../../../test_support/program.mjs';

const SKIPPED = 77;
let auth, Client, StreamableHTTPClientTransport;
try {
  ({ auth } = await import('@modelcontextprotocol/sdk/client/auth.js'));
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
  await import('playwright-core');
} catch {
  console.log('skipped: @modelcontextprotocol/sdk or playwright-core is not installed (run scripts/setup)');
  process.exit(SKIPPED);
}

const program = process.argv[2];
if (!program) {
  console.error('usage: remote_flow_test.mjs PATH-TO-OMBRIX');
  process.exit(2);
}

const PUBLIC_HOST = 'remote-flow.trycloudflare.com';
const PUBLIC_ORIGIN = `https://${PUBLIC_HOST}`;
const SERVER_URL = `${PUBLIC_ORIGIN}/mcp`;
const INGRESS_PORT = 17689;

// fetch for the public origin: the request goes to the tunnel ingress with
// the public Host, as the tunnel would deliver it (Node's own fetch will not
// send a Host of our choosing). Other URLs go out as usual.
async function publicFetch(input, init) {
  const request = new Request(input, init);
  const url = new URL(request.url);
  if (url.origin !== PUBLIC_ORIGIN) return fetch(request);
  const body = request.body ? Buffer.from(await request.arrayBuffer()) : undefined;
  const headers = {};
  for (const [name, value] of request.headers) {
    if (!['host', 'content-length', 'connection'].includes(name)) headers[name] = value;
  }
  headers.host = PUBLIC_HOST;
  if (body) headers['content-length'] = String(body.length);
  return new Promise((resolve, reject) => {
    const outgoing = http.request(
      { host: '127.0.0.1', port: INGRESS_PORT, method: request.method, path: url.pathname + url.search, headers },
      (reply) => {
        const chunks = [];
        reply.on('data', (chunk) => chunks.push(chunk));
        reply.on('end', () => {
          const replyHeaders = new Headers();
          for (const [name, value] of Object.entries(reply.headers)) {
            for (const one of [value].flat()) replyHeaders.append(name, one);
          }
          const empty = [101, 204, 205, 304].includes(reply.statusCode);
          resolve(new Response(empty ? null : Buffer.concat(chunks), {
            status: reply.statusCode, statusText: reply.statusMessage, headers: replyHeaders,
          }));
        });
        reply.on('error', reject);
      });
    outgoing.on('error', reject);
    if (body) outgoing.write(body);
    outgoing.end();
  });
}

// The redirect URI's listener: remembers every callback query.
async function callbackListener() {
  const queries = [];
  const waiting = [];
  const server = http.createServer((request, response) => {
    const query = new URL(request.url, 'http://127.0.0.1').searchParams;
    queries.push(query);
    for (const wake of waiting.splice(0)) wake();
    response.writeHead(200, { 'content-type': 'text/plain' });
    response.end('done');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}/callback`,
    async next() {
      for (let i = 0; i < 300 && queries.length === 0; i++) {
        await Promise.race([new Promise((wake) => waiting.push(wake)), new Promise((r) => setTimeout(r, 100))]);
      }
      assert.ok(queries.length > 0, 'the browser never reached the callback');
      return queries.shift();
    },
    close: () => server.close(),
  };
}

// An OAuth client provider with a client id and secret from the Settings
// commands, keeping everything in memory.
class MemoryProvider {
  constructor(redirectUrl, clientId, clientSecret) {
    this.redirect = redirectUrl;
    this.information = { client_id: clientId, client_secret: clientSecret };
    this.saved = undefined;
    this.verifier = undefined;
    this.authorizationUrl = undefined;
  }
  get redirectUrl() { return this.redirect; }
  get clientMetadata() {
    return {
      client_name: 'Remote flow test', redirect_uris: [this.redirect], scope: 'mcp offline_access',
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_basic',
    };
  }
  clientInformation() { return this.information; }
  saveClientInformation(information) { this.information = information; }
  tokens() { return this.saved; }
  saveTokens(tokens) { this.saved = tokens; }
  redirectToAuthorization(url) { this.authorizationUrl = url; }
  saveCodeVerifier(verifier) { this.verifier = verifier; }
  codeVerifier() { return this.verifier; }
}

async function waitForFreePorts() {
  for (let i = 0; i < 250; i++) {
    if ((await portFree(17688)) && (await portFree(INGRESS_PORT))) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return false;
}

// The program hard-linked into a folder of our own, with the stand-in
// tunnel client beside it in binaries/.
function linkedProgram() {
  const root = fs.mkdtempSync(path.join(path.dirname(path.resolve(program)), '..', 'remote-flow-'));
  fs.mkdirSync(path.join(root, 'binaries'));
  fs.linkSync(program, path.join(root, 'ombrix'));
  fs.writeFileSync(path.join(root, 'binaries', 'cloudflared'), `#!/bin/sh
echo "2024-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com..." >&2
echo "2024-01-01T00:00:01Z INF |  ${PUBLIC_ORIGIN}  |" >&2
while :; do sleep 1; done
`, { mode: 0o755 });
  return root;
}

// The token endpoint's answers, in order, as the SDK client met them.
const tokenAnswers = [];
async function countingFetch(input, init) {
  const response = await publicFetch(input, init);
  if (new URL(new Request(input, init).url).pathname === '/token') tokenAnswers.push(response.status);
  return response;
}

async function connectMcp(provider) {
  const client = new Client({ name: 'remote-flow-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(SERVER_URL), { authProvider: provider, fetch: countingFetch });
  await client.connect(transport);
  return client;
}

test('a remote client authorises through the consent page and reaches the tools over the tunnel', async () => {
  assert.ok(await waitForFreePorts(), '127.0.0.1:17688 or 17689 stays in use');
  const root = linkedProgram();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-remote-flow-'));
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, 'updater.json'),
    '{"plugins":{"updater":{"endpoints":["https://127.0.0.1:9/latest.json"]}}}');
  const env = {
    ...process.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run'),
    OMBRIX_UPDATER_CONFIG: path.join(home, 'updater.json'), DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
  };
  const linked = path.join(root, 'ombrix');
  const invoke = (command, payload = {}) =>
    JSON.parse(execFileSync(linked, ['invoke', command, JSON.stringify(payload)],
      { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
  let child = spawn(linked, [], { env, stdio: 'ignore' });
  const callback = await callbackListener();
  let browser;
  after(async () => {
    await browser?.close();
    callback.close();
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
    fs.rmSync(root, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  });

  const waitReady = async () => {
    for (let i = 0; i < 1500; i++) {
      if (child.exitCode !== null) throw new Error(`ombrix exited with ${child.exitCode}`);
      try {
        if (invoke('runtime_status').state.startsWith('ready')) return;
      } catch {}
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error('ombrix never became ready');
  };
  await waitReady();
  invoke('ai_connection_enable', { input: { enabled: true } });
  assert.deepEqual(invoke('tunnel_enable', { input: { mode: 'quick' } }), { state: 'ready' });

  // The user makes a client token with an OAuth client, and its secret.
  const issued = invoke('client_token_create', { input: { displayName: 'Remote', generateOAuthCredential: true } });
  const credential = invoke('oauth_client_credential_generate', { input: { sourceClientId: issued.metadata.clientId } });
  assert.match(credential.clientId, /^ocl_/);

  // Discovery and the authorisation request, by the SDK.
  const provider = new MemoryProvider(callback.url, credential.clientId, credential.clientSecret);
  assert.equal(await auth(provider, { serverUrl: SERVER_URL, fetchFn: publicFetch }), 'REDIRECT');
  const authorizationUrl = new URL(provider.authorizationUrl);
  assert.equal(authorizationUrl.origin, PUBLIC_ORIGIN);
  assert.equal(authorizationUrl.searchParams.get('code_challenge_method'), 'S256');
  assert.equal(authorizationUrl.searchParams.get('resource'), SERVER_URL);

  // Consent in a real browser; the tunnel's origin is served from the ingress.
  browser = await launchChromium();
  const page = await browser.newPage();
  await page.route(`${PUBLIC_ORIGIN}/**`, async (route) => {
    const request = route.request();
    const headers = await request.allHeaders();
    const reply = await publicFetch(request.url(), {
      method: request.method(), headers, body: request.postDataBuffer() ?? undefined, redirect: 'manual',
    });
    await route.fulfill({
      status: reply.status, headers: Object.fromEntries(reply.headers), body: Buffer.from(await reply.arrayBuffer()),
    });
  });
  await page.goto(authorizationUrl.href);
  await page.fill('input[name="client_token"]', issued.plaintextToken);
  await page.click('button[value="approve"]');
  const query = await callback.next();
  assert.equal(query.get('iss'), PUBLIC_ORIGIN);
  assert.equal(query.get('state'), authorizationUrl.searchParams.get('state'));
  const code = query.get('code');
  assert.ok(code);

  // The code exchange, then tools/list through the tunnel with the token.
  assert.equal(await auth(provider, { serverUrl: SERVER_URL, authorizationCode: code, fetchFn: publicFetch }),
    'AUTHORIZED');
  const first = provider.tokens();
  assert.ok(first.access_token && first.refresh_token);
  assert.equal(first.token_type.toLowerCase(), 'bearer');
  let client = await connectMcp(provider);
  assert.ok(Array.isArray((await client.listTools()).tools));
  await client.close();
  const grants = invoke('oauth_grant_list').grants;
  assert.equal(grants.length, 1);
  assert.equal(grants[0].clientId, credential.clientId);
  assert.equal(grants[0].scope, 'mcp offline_access');

  // A refresh rotation: new tokens, the new access token works.
  assert.equal(await auth(provider, { serverUrl: SERVER_URL, fetchFn: publicFetch }), 'AUTHORIZED');
  const second = provider.tokens();
  assert.notEqual(second.refresh_token, first.refresh_token);
  assert.notEqual(second.access_token, first.access_token);
  client = await connectMcp(provider);
  assert.ok(Array.isArray((await client.listTools()).tools));

  // Four calls in flight as the access token goes stale: the restart forgot
  // it, so each call gets 401 and refreshes with the one refresh token the
  // client holds. Every call succeeds after that one refresh and the grant
  // lives on.
  child.kill('SIGTERM');
  await once(child, 'exit');
  assert.ok(await waitForFreePorts(), 'the ports stay in use after the restart');
  child = spawn(linked, [], { env, stdio: 'ignore' });
  await waitReady();
  for (let i = 0; i < 500 && invoke('tunnel_status').state !== 'ready'; i++) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(invoke('tunnel_status').state, 'ready');
  tokenAnswers.length = 0;
  const calls = await Promise.allSettled([1, 2, 3, 4].map(() => client.listTools()));
  for (const call of calls) {
    assert.equal(call.status, 'fulfilled', String(call.reason));
    assert.ok(Array.isArray(call.value.tools));
  }
  assert.equal(tokenAnswers.length, 4, `token answers: ${tokenAnswers}`);
  assert.deepEqual(tokenAnswers, [200, 200, 200, 200]);
  const third = provider.tokens();
  assert.notEqual(third.refresh_token, second.refresh_token);
  assert.equal(invoke('oauth_grant_list').grants.length, 1);
  await client.close();
  client = await connectMcp(provider);
  assert.ok(Array.isArray((await client.listTools()).tools));
  await client.close();

  // The old refresh token presented again (its rotation is gone with the
  // restart, long past the grace period): refused, and the grant is gone.
  const basic = Buffer.from(`${credential.clientId}:${credential.clientSecret}`).toString('base64');
  const replay = await publicFetch(`${PUBLIC_ORIGIN}/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', authorization: `Basic ${basic}` },
    body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: first.refresh_token }).toString(),
  });
  assert.equal(replay.status, 400);
  assert.equal((await replay.json()).error, 'invalid_grant');
  assert.deepEqual(invoke('oauth_grant_list').grants, []);
  const refused = await publicFetch(SERVER_URL, {
    method: 'POST',
    headers: { authorization: `Bearer ${third.access_token}`, 'content-type': 'application/json',
      accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
  });
  assert.equal(refused.status, 401);
  const again = await publicFetch(`${PUBLIC_ORIGIN}/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', authorization: `Basic ${basic}` },
    body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: third.refresh_token }).toString(),
  });
  assert.equal(again.status, 400);
});
