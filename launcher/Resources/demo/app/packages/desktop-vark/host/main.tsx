// The demo application's engine host. The demo engine starts it with the Bun
// the launcher installed, with the launcher's message channel on descriptor 3:
// one JSON object per line each way, keyed by "op". It reports its startup
// phases and "ready", prints a few lines (they go to logs/electron.log) and
// each kestro:// link it is handed, and quits on its own a few seconds later,
// or at once when the launcher asks.
import { createReadStream, readFileSync, writeSync } from "node:fs";

const channel = 3;
const seconds = Number(process.env.KESTRO_DEMO_APP_SECONDS ?? "5");

function send(message: Record<string, unknown>) {
  writeSync(channel, JSON.stringify(message) + "\n");
}

function say(line: string) {
  console.log(`kestro-demo: ${line}`);
}

// Where this start runs from: the app bundle while it is being hydrated, else a signed checkout.
function whereFrom(): string {
  const file = process.env.KESTRO_APP_HYDRATION;
  if (!file) return "a signed git checkout";
  try {
    const hydration = JSON.parse(readFileSync(file, "utf8"));
    return `the app bundle (hydration ${hydration.status}, step ${hydration.step})`;
  } catch {
    return "the app bundle";
  }
}

// The local dependency, once the launcher's `bun install` has put it in node_modules.
function greeting(): string {
  try {
    return require("kestro-demo-greeting")("node_modules");
  } catch {
    return "the packages aren't installed yet; the launcher installs them beside the hydration";
  }
}

let quitting = false;
function quit(why: string) {
  if (quitting) return;
  quitting = true;
  say(why);
  send({ op: "exiting", code: 0, expected: true });
  process.exit(0);
}

let pending = "";
createReadStream("", { fd: channel })
  .on("data", (chunk) => {
    pending += chunk.toString();
    for (let end = pending.indexOf("\n"); end >= 0; end = pending.indexOf("\n")) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      let message: { op?: unknown; url?: unknown };
      try {
        message = JSON.parse(line);
      } catch {
        continue;
      }
      if (message.op === "quit") quit("the launcher asked me to quit");
      else if (message.op === "focus") {
        // A kestro:// link opened on this machine comes with the request to come forward.
        if (typeof message.url === "string") say(`opened ${message.url}`);
        send({ op: "focused" });
      }
    }
  })
  .on("end", () => quit("the launcher went away"))
  .on("error", () => quit("the launcher's channel failed"));

send({ op: "startup", phase: "host-connected" });
say(`the engine host is up (pid ${process.pid}), running from ${whereFrom()}`);
send({ op: "startup", phase: "window-painted" });
send({ op: "ready" });
say(greeting());
say(`quitting on my own in ${seconds}s`);

setTimeout(() => {
  say(`still here, now from ${whereFrom()}`);
  quit("done; quitting");
}, seconds * 1000);
