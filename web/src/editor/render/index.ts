export * from "./MarkRenderer";
export * from "./exportPng";
export * from "./layers";
