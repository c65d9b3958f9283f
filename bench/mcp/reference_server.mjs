// The reference for the MCP benchmark: an McpServer of the official
// TypeScript SDK with the same one tool as ombrix_bench_mcp_server, served
// over the SDK's streamable HTTP transport with JSON answers, one session per
// client. Prints {"port":..} on one line and serves until stdin ends.

import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

function newServer() {
  const server = new McpServer({ name: 'reference', version: '1.0.0' });
  server.registerTool(
    'bench.echo',
    {
      description: 'Echoes its arguments',
      inputSchema: { n: z.number().optional() },
      outputSchema: { echo: z.object({}).passthrough() },
    },
    async (args) => {
      const structured = { echo: args };
      return { content: [{ type: 'text', text: JSON.stringify(structured) }], structuredContent: structured };
    },
  );
  return server;
}

const transports = new Map();

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

const listener = http.createServer(async (request, response) => {
  const body = request.method === 'POST' ? await readBody(request) : undefined;
  const sessionId = request.headers['mcp-session-id'];
  let transport = sessionId ? transports.get(sessionId) : undefined;
  if (!transport && isInitializeRequest(body)) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    await newServer().connect(transport);
  }
  if (!transport) {
    response.writeHead(400).end();
    return;
  }
  await transport.handleRequest(request, response, body);
});

listener.keepAliveTimeout = 60_000;
listener.listen(0, '127.0.0.1', () => {
  console.log(JSON.stringify({ port: listener.address().port }));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
