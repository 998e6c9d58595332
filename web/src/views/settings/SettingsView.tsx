// Placeholder until this view is built; the router already sends its windows here.
export function SettingsView() {
  return null;
}
