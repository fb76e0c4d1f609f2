// The demo's local dependency: installed into node_modules by `bun install`.
module.exports = function greeting(where) {
  return "Hello from a package Bun installed, in " + where + ".";
};
