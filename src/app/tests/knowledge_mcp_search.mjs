// The official MCP SDK client against the running application: one
// knowledge.search per query over one connection. Prints one JSON line
// {"searches": [{"query": ..., "fragments": [...]} | {"query": ..., "isError": true, "record": ...}]};
// the caller checks it.
//
//   node knowledge_mcp_search.mjs TOKEN QUERY...
//
// Exits 77 when the SDK is not installed, 1 on any failure.

let Client, StreamableHTTPClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
} catch {
  console.log('skipped: @modelcontextprotocol/sdk is not installed (run scripts/setup)');
  process.exit(77);
}

const [token, ...queries] = process.argv.slice(2);
if (!token || queries.length === 0) {
  console.error('usage: knowledge_mcp_search.mjs TOKEN QUERY...');
  process.exit(2);
}

try {
  const client = new Client({ name: 'ombrix-knowledge-search-test', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
  // Listing first lets the SDK check each result against its output schema.
  await client.listTools();
  const searches = [];
  for (const query of queries) {
    const result = await client.callTool({ name: 'knowledge.search', arguments: { query, max_results: 5 } });
    if (result.isError) {
      searches.push({ query, isError: true, record: JSON.parse(result.content[0].text) });
    } else {
      searches.push({ query, fragments: result.structuredContent.fragments ?? [] });
    }
  }
  await client.close();
  console.log(JSON.stringify({ searches }));
} catch (error) {
  console.error(String(error?.stack ?? error));
  process.exit(1);
}
