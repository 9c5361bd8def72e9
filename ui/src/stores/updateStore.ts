// The update badge and the update dialog's open state; the dialog's download and install come later.
import { createStore } from "zustand/vanilla";

export interface UpdateState {
  hasUpdate: boolean;
  latest: string | null;
  open: boolean;
  setAvailable(version: string): void;
  openModal(): void;
  closeModal(): void;
}

export const updateStore = createStore<UpdateState>()((set) => ({
  hasUpdate: false,
  latest: null,
  open: false,
  setAvailable: (version) => set({ hasUpdate: true, latest: version }),
  openModal: () => set({ open: true }),
  closeModal: () => set({ open: false }),
}));
