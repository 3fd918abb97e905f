// The live channel of a running job: Socket.IO namespace "/liveview".
// Commands go out as the event "liveview" {cmd, data}; every answer and push comes back as
// "liveview" {cmd, ...}, and "terminate" {result_id?} tells that the job's archive is ready.

// The client bundle is copied from the socket.io-client package at build time; archive mode
// never loads it.
const CLIENT_BUNDLE = "/vendor/socket.io.esm.min.js";

// handlers: {onConnect, onDisconnect, onRetry(text), onMessage(msg), onTerminate(resultId), onError(text, msg)}
export async function connectLive(handlers) {
  let io;
  try {
    ({ io } = await import(CLIENT_BUNDLE));
  } catch {
    throw new Error("The live view client is not installed (run scripts/bootstrap).");
  }
  const socket = io("/liveview", { transports: ["websocket", "polling"] });
  socket.on("connect", () => handlers.onConnect?.());
  socket.on("disconnect", (reason) => handlers.onDisconnect?.(reason));
  // While the client is still trying on its own (the viewer restarting, a network blip) a failed
  // attempt is a passing state; only a refusal that ends the trying is an error.
  socket.on("connect_error", (err) => {
    const text = `Cannot connect to the live view: ${err.message}`;
    if (socket.active) handlers.onRetry?.(text);
    else handlers.onError?.(text);
  });
  socket.on("liveview", (msg) => {
    if (!msg || typeof msg !== "object") return;
    if (msg.cmd === "error") handlers.onError?.(String(msg.data ?? "error"), msg);
    else handlers.onMessage?.(msg);
  });
  socket.on("terminate", (data) => handlers.onTerminate?.(data && data.result_id ? String(data.result_id) : null));

  const send = (cmd, data) => socket.emit("liveview", data === undefined ? { cmd } : { cmd, data });
  return {
    testsuite: () => send("get_testsuite"),
    files: () => send("files"),
    // A running section is tailed; a finished one, or a page {offset, limit}, is read once.
    sectionLog: (record, page) => send("section_log", page ? { ...record, ...page } : record),
    tasklog: (name) => send("tasklog", name),
    readfile: (name) => send("readfile", name),
    stopTailing: (eventName, name) => send("stop_tailing", { event_name: eventName, name }),
    close: () => socket.close(),
  };
}
