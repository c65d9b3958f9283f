// The official MCP SDK client against the running application's knowledge
// tools: lists the tools, optionally ingests a text, searches, and reads the
// first document found. Prints one JSON line
// {"tools": [...], "ingest": {...}, "search": {...}, "read": {...}}
// ("ingest" only when asked, "read" absent when the search found nothing);
// the caller checks it.
//
//   node knowledge_mcp_client.mjs TOKEN QUERY [TITLE CONTENT]
//
// With TITLE and CONTENT the text is ingested first and the search is
// repeated for up to 20 s until the new document is indexed.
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

const [token, query, title, content] = process.argv.slice(2);
if (!token || !query) {
  console.error('usage: knowledge_mcp_client.mjs TOKEN QUERY');
  process.exit(2);
}

// A tool failure comes back as a result flagged isError: pass its record on.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) return { isError: true, record: JSON.parse(result.content[0].text) };
  return result.structuredContent;
}

try {
  const client = new Client({ name: 'ombrix-knowledge-process-test', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
  // Listing first lets the SDK check each result against its output schema.
  const { tools } = await client.listTools();
  const out = { tools: tools.map((tool) => tool.name) };
  let wanted;
  if (title && content) {
    out.ingest = await call(client, 'knowledge.ingest', { title, content });
    wanted = out.ingest.doc_id;
  }
  const deadline = Date.now() + 20000;
  for (;;) {
    out.search = await call(client, 'knowledge.search', { query, max_results: 5 });
    const found = out.search.fragments?.some((fragment) => !wanted || fragment.doc_id === wanted);
    if (found || !wanted || out.search.isError || Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const first = wanted
    ? out.search.fragments?.find((fragment) => fragment.doc_id === wanted)
    : out.search.fragments?.[0];
  if (first) out.read = await call(client, 'knowledge.read', { doc_id: first.doc_id });
  await client.close();
  console.log(JSON.stringify(out));
} catch (error) {
  console.error(String(error?.stack ?? error));
  process.exit(1);
}
