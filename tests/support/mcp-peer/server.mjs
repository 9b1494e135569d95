// A Model Context Protocol server on standard input and output, written with the official SDK:
// the real peer of the computer-use bridge's tests and benchmarks. Its tools carry names the
// bridge lets through.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (value) => ({ content: [{ type: 'text', text: value }] });

const tools = {
  // A fixed answer.
  get_screen_size: async () => text('1920x1080'),
  // The arguments as this server received them.
  type_text: async (args) => text(JSON.stringify(args ?? null)),
  // A tool that fails the way the protocol marks a failed tool: inside its result.
  click: async () => ({ ...text('nothing to click there'), isError: true }),
  // Waits `sleepMs` before it answers.
  get_cursor_position: async (args) => {
    await sleep(Number(args?.sleepMs ?? 0));
    return text('10,20');
  },
};

const server = new Server({ name: 'kiv-test-mcp-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: Object.keys(tools).map((name) => ({ name, inputSchema: { type: 'object' } })),
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const tool = tools[request.params.name];
  // Any other name is a protocol error: a JSON-RPC error answer.
  if (!tool) throw new McpError(ErrorCode.InvalidParams, `Unknown tool: ${request.params.name}`);
  return tool(request.params.arguments);
});
await server.connect(new StdioServerTransport());
