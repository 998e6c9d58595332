// For buttons and keys whose failure the view does not show: it goes to the console.
export function loggedHandler(operation: () => Promise<unknown>): (...ignored: unknown[]) => void {
  return () => {
    (async () => operation())().catch((error: unknown) => {
      console.error(error);
    });
  };
}
