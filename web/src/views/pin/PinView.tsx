import { useEffect, useState } from "react";
import { NativeBridge, setWindowOpacity, setWindowSize, startDragging } from "../../bridge";
import { useCurrentShot } from "../../shell/hooks";
import type { LoadedShot } from "../../shell/loadShotImage";
import { loggedHandler } from "../../shell/loggedHandler";
import "./pin.css";

export const zoomFactors = [0.5, 1, 2] as const;
export type Zoom = (typeof zoomFactors)[number];

// Always relative to the image, so 100 % returns to its size in points whatever the window is now.
export function pinSize(info: LoadedShot["info"], zoom: Zoom): { width: number; height: number } {
  return { width: (info.width / info.scale) * zoom, height: (info.height / info.scale) * zoom };
}

interface MenuPosition {
  x: number;
  y: number;
}

export function PinView() {
  const shot = useCurrentShot(NativeBridge.pinShot);
  const [zoom, setZoom] = useState<Zoom>(1);
  const [translucent, setTranslucent] = useState(false);
  const [menu, setMenu] = useState<MenuPosition | null>(null);

  // In place before any shot loads: a pin that names no stored shot still closes on Escape.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent): void => {
      if (event.key === "Escape") loggedHandler(NativeBridge.closeWindow)();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  if (!shot) return null;

  const chooseZoom = (factor: Zoom) =>
    loggedHandler(async () => {
      setZoom(factor);
      setMenu(null);
      const size = pinSize(shot.info, factor);
      await setWindowSize(size.width, size.height);
    });

  // Half-transparent as a whole window, menu included: the page itself stays opaque, since pixels
  // of its own at half would pile up into opaque ones where the engine paints without compositing.
  const toggleTranslucent = loggedHandler(async () => {
    const next = !translucent;
    setTranslucent(next);
    setMenu(null);
    await setWindowOpacity(next ? 0.5 : 1);
  });

  return (
    <div className="pin">
      <button
        type="button"
        className="pin-surface"
        title="Ziehen verschiebt, Rechtsklick zeigt Optionen, Doppelklick schließt"
        onContextMenu={(event) => {
          event.preventDefault();
          setMenu({ x: event.clientX, y: event.clientY });
        }}
        onMouseDown={(event) => {
          if (event.button !== 0) return;
          setMenu(null);
          loggedHandler(startDragging)();
        }}
        onDoubleClick={loggedHandler(NativeBridge.closeWindow)}
      >
        <img src={shot.image.src} alt="Angepinntes Bild" draggable={false} />
      </button>
      {menu && (
        <PinContextMenu
          at={menu}
          zoom={zoom}
          translucent={translucent}
          onZoom={chooseZoom}
          onToggleTranslucent={toggleTranslucent}
          onCopy={loggedHandler(async () => {
            setMenu(null);
            await NativeBridge.exportImage(shot.png, shot.info.scale, { kind: "copy" });
          })}
          onClose={loggedHandler(NativeBridge.closeWindow)}
        />
      )}
    </div>
  );
}

interface PinContextMenuProps {
  at: MenuPosition;
  zoom: Zoom;
  translucent: boolean;
  onZoom: (zoom: Zoom) => () => void;
  onToggleTranslucent: () => void;
  onCopy: () => void;
  onClose: () => void;
}

function PinContextMenu({ at, zoom, translucent, onZoom, onToggleTranslucent, onCopy, onClose }: PinContextMenuProps) {
  return (
    // A right click on the menu itself is no choice. Left to the engine, WebKit goes on to a menu of
    // its own and the page never sees that button's release.
    <div
      className="context-menu"
      role="menu"
      style={{ left: at.x, top: at.y }}
      onContextMenu={(event) => {
        event.preventDefault();
      }}
    >
      {zoomFactors.map((factor) => (
        <button
          key={factor}
          type="button"
          role="menuitem"
          className={factor === zoom ? "active" : undefined}
          onClick={onZoom(factor)}
        >
          {`${factor * 100} %`}
        </button>
      ))}
      <hr />
      <button type="button" role="menuitem" onClick={onToggleTranslucent}>
        {translucent ? "Deckend" : "Halbtransparent"}
      </button>
      <button type="button" role="menuitem" onClick={onCopy}>
        Kopieren
      </button>
      <button type="button" role="menuitem" onClick={onClose}>
        Schließen
      </button>
    </div>
  );
}
