// The TypeScript SDK's side of ombrix_bench_mcp_runtime: a low-level Server
// of the official SDK answering "tools/list" with the application's own
// listing (read from the first file named on the command line) and every
// "tools/call" with the canned result in the second, served statelessly
// over the SDK's streamable HTTP transport with JSON answers, as the SDK's
// stateless example does: one server and transport per request. Prints
// {"port":..} on one line and serves until it is terminated.

import fs from 'node:fs';
import http from 'node:http';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const listing = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const callResult = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

const listener = http.createServer(async (request, response) => {
  const body = await readBody(request);
  const server = new Server({ name: 'reference', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => listing);
  server.setRequestHandler(CallToolRequestSchema, async () => callResult);
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  response.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(request, response, body);
});

listener.keepAliveTimeout = 60_000;
listener.listen(0, '127.0.0.1', () => {
  console.log(JSON.stringify({ port: listener.address().port }));
});
