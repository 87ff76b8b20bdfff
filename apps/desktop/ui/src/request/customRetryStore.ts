// The "自定义重试" dialog's request: which row, with which defaults.
import { create } from "zustand";

import type { SessionRow } from "../models/session";

export interface CustomRetryRequest {
  session: SessionRow;
  proxy: string;
  attempts?: number;
  intervalMs?: number;
}

interface CustomRetryState {
  request: CustomRetryRequest | null;
  open: (request: CustomRetryRequest) => void;
  close: () => void;
}

export const useCustomRetryStore = create<CustomRetryState>()((set) => ({
  request: null,
  open: (request) => set({ request }),
  close: () => set({ request: null }),
}));
