import { useRef, useState } from "react";
import { NativeBridge, onWindowFocus, type Settings } from "../../bridge";
import { errorText, saveFailed } from "../../shell/errorText";
import { useCurrentShot, useListener, useSettings } from "../../shell/hooks";
import type { LoadedShot } from "../../shell/loadShotImage";
import { loggedHandler } from "../../shell/loggedHandler";
import { CloseIcon, CopyIcon, EditIcon, SaveIcon } from "../../shell/icons";
import "./thumbnail.css";

export function ThumbnailView() {
  const shot = useCurrentShot();
  const settings = useSettings();
  // The focus handler is registered once; it must see the settings read last.
  const latestSettings = useRef<Settings | null>(null);
  latestSettings.current = settings;

  useListener((live) =>
    onWindowFocus(
      live((focused) => {
        if (!focused && latestSettings.current?.thumbnailClosing === "automatic") {
          loggedHandler(NativeBridge.closeWindow)();
        }
      }),
    ),
  );

  if (!shot) return null;
  return <ThumbnailCard key={shot.info.id} shot={shot} />;
}

function ThumbnailCard({ shot }: { shot: LoadedShot }) {
  const [status, setStatus] = useState("");
  const { id } = shot.info;

  const edit = loggedHandler(NativeBridge.editCurrent);
  const copy = loggedHandler(async () => {
    await NativeBridge.exportShot(id, { kind: "copy" });
    await NativeBridge.closeWindow();
  });
  const save = loggedHandler(async () => {
    try {
      await NativeBridge.exportShot(id, { kind: "save" });
      setStatus("Gespeichert");
    } catch (error) {
      setStatus(errorText(error, saveFailed));
      throw error;
    }
  });

  return (
    <div className="thumbnail">
      <button type="button" className="thumbnail-image" title="Im Editor öffnen" onClick={edit}>
        <img src={shot.image.src} alt="Aufnahme" draggable={false} />
      </button>
      <div className="thumbnail-bar" data-drag-region="">
        <button type="button" title="Kopieren" onClick={copy}>
          <CopyIcon />
        </button>
        <button type="button" title="Speichern" onClick={save}>
          <SaveIcon />
        </button>
        <button type="button" title="Bearbeiten" onClick={edit}>
          <EditIcon />
        </button>
        <span className="thumbnail-status" data-drag-region="">
          {status}
        </span>
        <button type="button" title="Schließen" onClick={loggedHandler(NativeBridge.closeWindow)}>
          <CloseIcon />
        </button>
      </div>
    </div>
  );
}
