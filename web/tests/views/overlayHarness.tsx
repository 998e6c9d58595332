// Loaded by the overlay page tests in Chromium: mounts the overlay's drawing on its own, over a
// frozen image made here or over nothing (as when the window paints the image beneath the page).
import { createRoot, type Root } from "react-dom/client";
import { NativeBridge, type OverlayInfo, type OverlayMode, type Rect } from "../../src/bridge";
import { OverlaySurface } from "../../src/views/overlay/OverlaySurface";
import { Shade } from "../../src/views/overlay/Shade";
import type { Size } from "../../src/views/overlay/geometry";
import "../../src/views/overlay/overlay.css";
import { ReferenceShade } from "./ReferenceShade";

export type ShadeKind = "reference" | "layers";

declare global {
  interface Window {
    overlayHarness: {
      shade: (kind: ShadeKind, size: Size, hole: Rect | null, mode: OverlayMode, keep?: boolean) => Promise<void>;
      // A fresh surface; with keep, the mounted one is handed the new props instead.
      surface: (info: OverlayInfo, withImage: boolean, keep?: boolean) => Promise<void>;
    };
  }
}

let root: Root | null = null;
let image: HTMLImageElement | null = null;

// Every pixel differs from its neighbours, so a piece drawn one pixel off shows.
async function frozenImage(): Promise<HTMLImageElement> {
  if (image) return image;
  const canvas = document.createElement("canvas");
  canvas.width = 1280;
  canvas.height = 800;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no 2D context");
  const pixels = context.createImageData(canvas.width, canvas.height);
  for (let y = 0; y < canvas.height; y++) {
    for (let x = 0; x < canvas.width; x++) {
      pixels.data.set([(x * 37 + y * 11) & 255, (x * 13 + y * 29) & 255, (x * 7 + y * 53 + 90) & 255, 255], (y * canvas.width + x) * 4);
    }
  }
  context.putImageData(pixels, 0, 0);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("no PNG");
  const loaded = new Image();
  loaded.src = URL.createObjectURL(blob);
  await loaded.decode();
  image = loaded;
  return loaded;
}

function mount(keep = false): Root {
  if (keep && root) return root;
  root?.unmount();
  const element = document.getElementById("root");
  if (!element) throw new Error("no root");
  root = createRoot(element);
  return root;
}

// Resolves once the browser has painted what was rendered.
const painted = () =>
  new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

window.overlayHarness = {
  async shade(kind, size, hole, mode, keep) {
    const frozen = await frozenImage();
    const Drawn = kind === "reference" ? ReferenceShade : Shade;
    mount(keep).render(
      <div
        className={`overlay mode-${mode}`}
        style={{ width: size.width, height: size.height, backgroundImage: `url("${frozen.src}")` }}
      >
        <Drawn size={size} highlight={hole} mode={mode} />
      </div>,
    );
    await painted();
  },
  async surface(info, withImage, keep) {
    const frozen = withImage ? await frozenImage() : null;
    mount(keep).render(
      <OverlaySurface
        info={info}
        image={frozen}
        onFinish={(selection) => {
          void NativeBridge.overlayFinish(selection);
        }}
      />,
    );
    await painted();
  },
};
document.documentElement.dataset.ready = "true";
