// The floor of the MCP benchmark: a bare node HTTP server that answers each
// JSON-RPC request at once with a fixed answer of the same shape as a real
// server's (no MCP server, no validation). Its round trip is what the SDK
// client and node's HTTP stack cost alone. Prints {"port":..}.

import http from 'node:http';

const tool = {
  name: 'bench.echo',
  description: 'Echoes its arguments',
  inputSchema: { type: 'object', properties: { n: { type: 'number' } } },
  outputSchema: { type: 'object', properties: { echo: { type: 'object' } }, required: ['echo'] },
};

function answer(message) {
  switch (message.method) {
    case 'initialize':
      return {
        protocolVersion: message.params.protocolVersion,
        capabilities: { tools: {} },
        serverInfo: { name: 'canned', version: '1.0.0' },
      };
    case 'tools/list':
      return { tools: [tool] };
    case 'tools/call': {
      const structured = { echo: message.params.arguments };
      return { content: [{ type: 'text', text: JSON.stringify(structured) }], structuredContent: structured };
    }
    default:
      return {};
  }
}

const listener = http.createServer((request, response) => {
  if (request.method !== 'POST') {
    response.writeHead(405, { Allow: 'POST' }).end();
    return;
  }
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const message = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    if (message.id === undefined) {
      response.writeHead(202).end();
      return;
    }
    const body = JSON.stringify({ jsonrpc: '2.0', id: message.id, result: answer(message) });
    response.writeHead(200, { 'Content-Type': 'application/json' }).end(body);
  });
});
listener.keepAliveTimeout = 60_000;
listener.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: listener.address().port })));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
