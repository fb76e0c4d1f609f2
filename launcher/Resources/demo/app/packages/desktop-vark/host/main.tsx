// The demo application's engine host. The demo engine starts it with the Bun
// the launcher installed, with the launcher's message channel on descriptor 3:
// one JSON object per line each way, keyed by "op". It reports its startup
// phases and "ready", prints a few lines (they go to logs/electron.log) and
// each kestro:// link it is handed, and quits on its own a few seconds later
// (sooner once a link came), or at once when the launcher asks.
//
// The file KESTRO_DEMO_RELAUNCH_REQUEST names, when it is there, asks for one
// more thing: "start again" makes it take the file away and ask the launcher
// to start it again (exit status 75), leaving a picture of its window for the
// launcher to hold up meanwhile; anything else keeps it running for a while
// past its time, because that request is on its way. "a link is on its way"
// is taken away when a link comes.
import { createReadStream, readFileSync, unlinkSync, writeSync } from "node:fs";
import { join } from "node:path";

const channel = 3;
const seconds = Number(process.env.KESTRO_DEMO_APP_SECONDS ?? "5");
const relaunchRequest = process.env.KESTRO_DEMO_RELAUNCH_REQUEST;
const afterLink = 3000;
const longestWait = 120_000;
const startedAt = Date.now();
let quitAt = startedAt + seconds * 1000;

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

function relaunch() {
  quitting = true;
  say(`asked to start again; exiting with 75 (launcher ${process.env.KESTRO_LAUNCHER_VERSION ?? "?"})`);
  send({
    op: "hold",
    image: join(import.meta.dir, "..", "assets", "window.png"),
    frame: { x: 160, y: 120, width: 640, height: 400 },
    label: "Updating Kestro",
    since: Date.now(),
  });
  send({ op: "exiting", code: 75, expected: true });
  process.exit(75);
}

function request(): string | undefined {
  if (!relaunchRequest) return undefined;
  try {
    return readFileSync(relaunchRequest, "utf8");
  } catch {
    return undefined;
  }
}

function tick() {
  if (quitting) return;
  const asked = request();
  if (asked?.startsWith("start again")) {
    try {
      unlinkSync(relaunchRequest!); // whoever takes the request away starts again, once
    } catch {
      return;
    }
    return relaunch();
  }
  const now = Date.now();
  if (asked !== undefined && now - startedAt < longestWait) return;
  if (now >= quitAt) {
    say(`still here, now from ${whereFrom()}`);
    quit("done; quitting");
  }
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
        if (typeof message.url === "string") {
          say(`opened ${message.url}`);
          if (request()?.startsWith("a link")) {
            try {
              unlinkSync(relaunchRequest!);
            } catch {}
          }
          quitAt = Math.min(quitAt, Date.now() + afterLink);
        }
        send({ op: "focused" });
      }
    }
  })
  .on("end", () => quit("the launcher went away"))
  .on("error", () => quit("the launcher's channel failed"));

send({ op: "startup", phase: "host-connected" });
say(
  `the engine host is up (pid ${process.pid}, launcher ${process.env.KESTRO_LAUNCHER_VERSION ?? "?"}), ` +
    `running from ${whereFrom()}`,
);
send({ op: "startup", phase: "window-painted" });
send({ op: "ready" });
say(greeting());
say(`quitting on my own in ${seconds}s, or ${afterLink / 1000}s after a link`);
setInterval(tick, 100);
