import { invoke } from "./ipc";

// What the native side hands to window.__PIXMORA_DISPATCH__ for every emitted event.
export interface DispatchedEvent {
  event: string;
  target: string | null;
  id: number;
  payload: unknown;
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

declare global {
  interface Window {
    __PIXMORA__?: { readonly label: string };
    __PIXMORA_DISPATCH__?: (message: DispatchedEvent) => void;
    // The engine's message channels, present in the program's windows only.
    webkit?: { messageHandlers?: { repaint?: { postMessage: (text: string) => void } } };
  }
}

interface Listener {
  event: string;
  target: string | null;
  handler: (message: EventMessage<unknown>) => void;
}

const listeners = new Set<Listener>();

function dispatch(message: DispatchedEvent): void {
  for (const listener of [...listeners]) {
    if (listener.event !== message.event) continue;
    if (listener.target !== null && listener.target !== message.target) continue;
    // One failing handler must not keep the event from the others.
    try {
      listener.handler({ event: message.event, id: message.id, payload: message.payload });
    } catch (error) {
      console.error(error);
    }
  }
}

// The native side starts delivering once the first listen request arrives, so the dispatcher has
// to be in place before that request goes out.
function installDispatcher(): void {
  if (window.__PIXMORA_DISPATCH__ !== dispatch) window.__PIXMORA_DISPATCH__ = dispatch;
}

// Without a target the handler gets the event whichever window it was addressed to.
export async function listen<T>(
  event: string,
  handler: (message: EventMessage<T>) => void,
  target: string | null = null,
): Promise<Unlisten> {
  installDispatcher();
  const listener: Listener = {
    event,
    target,
    handler: handler as (message: EventMessage<unknown>) => void,
  };
  // Registered before the request so that an event emitted while the reply is on its way is kept.
  listeners.add(listener);
  let id: number;
  try {
    id = await invoke<number>("plugin:event|listen", { event, target });
  } catch (error) {
    listeners.delete(listener);
    throw error;
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    listeners.delete(listener);
    invoke<null>("plugin:event|unlisten", { event, id }).catch((error: unknown) => {
      console.error(error);
    });
  };
}
