// The anchor of bench/socketio: the npm socket.io 4.x server doing the same echo and broadcast
// as bench-socketio. Usage: node bench/socketio_anchor.mjs <port file>
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { Server } from "socket.io";

const http = createServer();
const io = new Server(http, { cors: { origin: "*" } });
io.on("connection", (socket) => {
  socket.on("message", (...args) => socket.emit("message-back", ...args));
  socket.on("broadcast", (count) => {
    for (let i = 0; i < count; i++) io.emit("seq", i);
  });
});
http.listen(0, "127.0.0.1", () => writeFileSync(process.argv[2], `${http.address().port}\n`));
process.on("SIGTERM", () => process.exit(0));
