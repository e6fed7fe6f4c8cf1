// Node's ws server doing what the qxhost bench script does: every message
// back as it came. Usage: node node_echo.mjs PORT
import { WebSocketServer } from "../../tests/websocket/node_modules/ws/wrapper.mjs";

const port = Number(process.argv[2]);
const server = new WebSocketServer({ host: "127.0.0.1", port, perMessageDeflate: false });
server.on("connection", (ws) => {
  ws.on("message", (data, isBinary) => ws.send(data, { binary: isBinary }));
});
server.on("listening", () => console.log("listening"));
