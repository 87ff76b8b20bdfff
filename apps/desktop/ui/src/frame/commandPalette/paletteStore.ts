// Whether the main window's command palette is open; the toolbar's button and
// shortcut open it.
import { create } from "zustand";

interface PaletteState {
  open: boolean;
  setOpen: (open: boolean) => void;
}

export const usePaletteStore = create<PaletteState>()((set) => ({
  open: false,
  setOpen: (open) => set({ open }),
}));

export const openCommandPalette = () => usePaletteStore.getState().setOpen(true);
