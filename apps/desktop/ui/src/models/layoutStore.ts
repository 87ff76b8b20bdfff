// Where the main window's panels sit, kept in local storage ("vantrel:layout").
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

export type DetailPlacement = "bottom" | "right";

export interface LayoutState {
  leftSidebarVisible: boolean;
  detailPlacement: DetailPlacement;
  toggleLeftSidebarVisible: () => void;
  setLeftSidebarVisible: (visible: boolean) => void;
  toggleDetailPlacement: () => void;
  setDetailPlacement: (placement: DetailPlacement) => void;
}

export const LAYOUT_STORAGE_KEY = "vantrel:layout";
export const LAYOUT_VERSION = 1;

export const LAYOUT_DEFAULTS = { leftSidebarVisible: true, detailPlacement: "bottom" as DetailPlacement };

// Only well-formed fields of a stored record count; anything else is the default.
export function mergeStoredLayout<T extends typeof LAYOUT_DEFAULTS>(stored: unknown, current: T): T {
  const out = { ...current };
  if (stored === null || typeof stored !== "object") return out;
  const record = stored as Record<string, unknown>;
  if (typeof record.leftSidebarVisible === "boolean") out.leftSidebarVisible = record.leftSidebarVisible;
  if (record.detailPlacement === "bottom" || record.detailPlacement === "right")
    out.detailPlacement = record.detailPlacement;
  return out;
}

// Local storage that never throws: an unreadable record reads as none.
const safeStorage = createJSONStorage(() => ({
  getItem: (name: string) => {
    try {
      const text = window.localStorage.getItem(name);
      if (text === null) return null;
      JSON.parse(text);
      return text;
    } catch {
      return null;
    }
  },
  setItem: (name: string, value: string) => {
    try {
      window.localStorage.setItem(name, value);
    } catch (error) {
      console.error("Failed to store the layout:", error);
    }
  },
  removeItem: (name: string) => {
    try {
      window.localStorage.removeItem(name);
    } catch {
      // Nothing to undo.
    }
  },
}));

export const useLayoutStore = create<LayoutState>()(
  persist(
    (set) => ({
      ...LAYOUT_DEFAULTS,
      toggleLeftSidebarVisible: () => set((state) => ({ leftSidebarVisible: !state.leftSidebarVisible })),
      setLeftSidebarVisible: (leftSidebarVisible) => set({ leftSidebarVisible }),
      toggleDetailPlacement: () =>
        set((state) => ({ detailPlacement: state.detailPlacement === "bottom" ? "right" : "bottom" })),
      setDetailPlacement: (detailPlacement) => set({ detailPlacement }),
    }),
    {
      name: LAYOUT_STORAGE_KEY,
      version: LAYOUT_VERSION,
      storage: safeStorage,
      partialize: (state) => ({ leftSidebarVisible: state.leftSidebarVisible, detailPlacement: state.detailPlacement }),
      // A record of another version is not carried over.
      migrate: () => ({ ...LAYOUT_DEFAULTS }) as unknown as LayoutState,
      merge: (stored, current) => mergeStoredLayout(stored, current),
    },
  ),
);
