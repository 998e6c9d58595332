import { EditorPage } from "../views/editor/EditorPage";
import { OverlayView } from "../views/overlay/OverlayView";
import { PermissionView } from "../views/permission/PermissionView";
import { PinView } from "../views/pin/PinView";
import { SettingsView } from "../views/settings/SettingsView";
import { ThumbnailView } from "../views/thumbnail/ThumbnailView";
import { WelcomeView } from "../views/welcome/WelcomeView";
import { platform } from "./platform";
import { unexpectedCase } from "../common/unexpectedCase";

export type ViewKind =
  | "overlay"
  | "pin"
  | "permission"
  | "settings"
  | "thumbnail"
  | "welcome"
  | "editor";

// First match wins; any label no rule names gets the editor.
export function viewKind(label: string): ViewKind {
  if (label.startsWith("overlay-")) return "overlay";
  if (label.startsWith("pin-")) return "pin";
  switch (label) {
    case "permission":
    case "settings":
    case "thumbnail":
    case "welcome":
      return label;
    default:
      return "editor";
  }
}

// "overlay-3" and "pin-12" share the rules of their kind; other labels stand as they are.
export function dataView(label: string): string {
  return label.replace(/-\d+$/, "");
}

// Set before the first render, so the stylesheet's view and platform switches apply from the start.
export function markRoot(root: HTMLElement, label: string): void {
  root.dataset.view = dataView(label);
  root.dataset.platform = platform;
}

export function ViewRouter({ label }: { label: string }) {
  const kind = viewKind(label);
  switch (kind) {
    case "overlay":
      return <OverlayView />;
    case "pin":
      return <PinView />;
    case "permission":
      return <PermissionView />;
    case "settings":
      return <SettingsView />;
    case "thumbnail":
      return <ThumbnailView />;
    case "welcome":
      return <WelcomeView />;
    case "editor":
      return <EditorPage />;
    default:
      return unexpectedCase(kind);
  }
}
