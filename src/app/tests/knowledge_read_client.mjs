// The official MCP SDK client reading documents back through knowledge.read:
// ingests the given inline texts, waits until every document is listed as
// readable, and reads each one whole, through the character window and,
// where the document has text lines, through one line window. Prints one
// JSON line {"ingested": [...], "reads": {doc_id: {"chars": ..., "lines":
// ..., "complete": bool, "locators": [...]}}}; the caller checks it.
//
//   node knowledge_read_client.mjs TOKEN REQUEST_JSON
//
// REQUEST_JSON: {"ingest": [{"title": T, "content": C}, ...], "read": [doc_id, ...]}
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

const [token, requestText] = process.argv.slice(2);
const request = JSON.parse(requestText);

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) return { isError: true, record: JSON.parse(result.content[0].text) };
  return result.structuredContent;
}

const joined = (read) => (read.fragments ?? []).map((fragment) => fragment.snippet).join('');

try {
  const client = new Client({ name: 'ombrix-knowledge-read-test', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
  await client.listTools();
  const out = { ingested: [], reads: {} };
  for (const item of request.ingest ?? []) out.ingested.push(await call(client, 'knowledge.ingest', item));
  const wanted = [...(request.read ?? []), ...out.ingested.map((answer) => answer.doc_id).filter(Boolean)];
  for (const docId of wanted) {
    // An ingested text becomes readable once its background ingest ends.
    const deadline = Date.now() + 60000;
    let chars;
    for (;;) {
      chars = await call(client, 'knowledge.read', { doc_id: docId });
      if (!chars.isError || Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const entry = {
      chars: chars.isError ? chars : joined(chars),
      complete: chars.projectionComplete,
      locators: (chars.fragments ?? []).map((fragment) => fragment.locator ?? null),
    };
    if (chars.total_lines) {
      const lines = await call(client, 'knowledge.read', { doc_id: docId, start_line: 1, end_line: chars.total_lines });
      entry.lines = lines.isError ? lines : joined(lines);
    }
    const paragraphs = await call(client, 'knowledge.read', { doc_id: docId, start_paragraph: 0, paragraph_limit: 4 });
    entry.paragraph_locator = paragraphs.fragments?.[0]?.locator ?? null;
    entry.paragraphs_complete = paragraphs.projectionComplete ?? null;
    out.reads[docId] = entry;
  }
  await client.close();
  console.log(JSON.stringify(out));
} catch (error) {
  console.error(String(error?.stack ?? error));
  process.exit(1);
}
