// The end of every switch over a closed set of strings: unreachable when the types are right.
export function unexpectedCase(value: never): never {
  throw new Error("Unerwarteter Fall: " + JSON.stringify(value));
}
