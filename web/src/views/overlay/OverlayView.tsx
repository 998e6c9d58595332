import { useCallback, useEffect, useRef, useState } from "react";
import { NativeBridge, type OverlayInfo, type Selection } from "../../bridge";
import { loadPngImage } from "../../shell/loadShotImage";
import { loggedHandler } from "../../shell/loggedHandler";
import { OverlaySurface } from "./OverlaySurface";
import "./overlay.css";

export function OverlayView() {
  const [info, setInfo] = useState<OverlayInfo | null>(null);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  // A ref, not state: a release and an Escape in the same frame must not both get through.
  const finished = useRef(false);

  const finish = useCallback((selection: Selection): void => {
    if (finished.current) return;
    finished.current = true;
    loggedHandler(() => NativeBridge.overlayFinish(selection))();
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent): void => {
      if (event.key === "Escape") finish({ kind: "cancel" });
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [finish]);

  useEffect(() => {
    let alive = true;
    let url: string | null = null;
    loggedHandler(async () => {
      try {
        const overlay = await NativeBridge.overlayInfo();
        // Marks on the page's own clock, from which the overlay benchmark tells its phases apart.
        performance.mark("overlay-info");
        if (!overlay || !alive) return;
        setInfo(overlay);
        const { image: decoded } = await loadPngImage(overlay.display.shotId);
        performance.mark("overlay-decoded");
        url = decoded.src;
        if (!alive) {
          URL.revokeObjectURL(url);
          return;
        }
        setImage(decoded);
      } catch (error) {
        // A page that cannot show its frozen display would keep the overlay open, unseen, and
        // every capture after it refused: it ends as a cancel.
        if (alive) finish({ kind: "cancel" });
        throw error;
      }
    })();
    return () => {
      alive = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [finish]);

  // Asked for once the surface with its background has been committed, so the window is shown
  // with the frozen image already in place.
  useEffect(() => {
    if (!image) return;
    performance.mark("overlay-ready");
    loggedHandler(NativeBridge.overlayReady)();
  }, [image]);

  if (!info || !image) return null;
  return <OverlaySurface info={info} image={image} onFinish={finish} />;
}
