// The text a page shows for a command that failed. Native rejections and the pages' own are bare
// German texts; anything else (an Error from the engine, in its own English, or from the bridge for
// a reply without a text) gives the command's own text instead.
export function errorText(error: unknown, fallback: string): string {
  return typeof error === "string" && error.trim() !== "" ? error : fallback;
}

// The commands' own texts, as their native side words them without the details.
export const saveFailed = "Speichern fehlgeschlagen";
export const shortcutsNotApplied = "Die Kürzel konnten nicht übernommen werden";
