export * from "./types";
export * from "./geometry";
export * from "./colors";
export * from "./marks";
export * from "./reducer";
