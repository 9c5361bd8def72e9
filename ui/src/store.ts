import { create } from "zustand";
import { api, type LibraryRecord } from "./api";

interface AppStore {
  libraries: LibraryRecord[];
  error: string | null;
  loaded: boolean;
  loadLibraries: () => Promise<void>;
}

export const useAppStore = create<AppStore>((set) => ({
  libraries: [],
  error: null,
  loaded: false,
  loadLibraries: async () => {
    try {
      set({ libraries: await api.listLibraries(), error: null, loaded: true });
    } catch (e) {
      set({ error: String(e), loaded: true });
    }
  },
}));
