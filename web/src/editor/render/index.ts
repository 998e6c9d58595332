export * from "./MarkRenderer";
export * from "./exportPng";
