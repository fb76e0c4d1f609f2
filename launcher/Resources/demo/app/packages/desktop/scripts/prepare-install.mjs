// The demo's prepare script: the launcher runs it with Bun once for each new
// HEAD, after the packages; its output goes to logs/install.log.
console.log(`prepare-install: the demo at ${process.cwd()} is ready to start`);
