// The texts that follow the language setting: the settings window, the
// appearance tab, the command palette and the language names. Every other text
// of the interface is fixed.

import { paletteTexts } from "./paletteTexts";
import type { TranslationTree } from "./translationTree";

export type Language = "en" | "zh" | "es" | "fr";
export const LANGUAGES: readonly Language[] = ["en", "zh", "es", "fr"];

const shortcutActions = {
  en: {
    openCommandPalette: "Open command palette",
    openSettings: "Open settings",
    importRequest: "Import request",
    sendRequest: "Send request",
    openForwardRules: "Open forward rules",
    openDnsRules: "Open DNS config",
    openBypassRules: "Open bypass rules",
    openDownstreamProxy: "Open downstream proxy",
  },
  zh: {
    openCommandPalette: "打开命令面板",
    openSettings: "打开设置",
    importRequest: "导入请求",
    sendRequest: "发送请求",
    openForwardRules: "打开转发规则",
    openDnsRules: "打开 DNS 配置",
    openBypassRules: "打开 Bypass 规则",
    openDownstreamProxy: "打开外部代理",
  },
  es: {
    openCommandPalette: "Abrir paleta de comandos",
    openSettings: "Abrir ajustes",
    importRequest: "Importar solicitud",
    sendRequest: "Enviar solicitud",
    openForwardRules: "Abrir reglas de reenvío",
    openDnsRules: "Abrir configuración DNS",
    openBypassRules: "Abrir reglas de bypass",
    openDownstreamProxy: "Abrir proxy externo",
  },
  fr: {
    openCommandPalette: "Ouvrir la palette de commandes",
    openSettings: "Ouvrir les réglages",
    importRequest: "Importer une requête",
    sendRequest: "Envoyer une requête",
    openForwardRules: "Ouvrir les règles de transfert",
    openDnsRules: "Ouvrir la configuration DNS",
    openBypassRules: "Ouvrir les règles de bypass",
    openDownstreamProxy: "Ouvrir le proxy externe",
  },
} satisfies Record<Language, Record<string, string>>;

const languageNames = { en: "English", zh: "中文", es: "Español", fr: "Français" };

export const translations: Record<Language, TranslationTree> = {
  en: {
    settings: {
      tabs: { general: "General", appearance: "Appearance", shortcuts: "Shortcuts", advanced: "Advanced" },
      advanced: {
        exitConfirm: {
          title: "Skip exit confirmation",
          description: "Do not ask before quitting, even if unsaved data exists.",
        },
      },
      shortcuts: {
        summaryTitle: "Shortcut overview",
        scope: "Shortcuts only work while an Vantrel window is focused.",
        resetAll: "Reset all",
        recording: "Press keys...",
        recordingHint: "Press a new key combination, or press Escape to cancel.",
        listTitle: "Shortcut bindings",
        defaultValue: "Default: ",
        record: "Record",
        cancel: "Cancel",
        reset: "Reset",
        loading: "Loading shortcuts...",
        messages: {
          conflict: "This shortcut is already in use.",
          needsModifier: "Letters, digits and the space bar need Ctrl, Alt or Cmd.",
        },
        actions: shortcutActions.en,
      },
    },
    appearance: {
      loading: "Loading preferences...",
      themeColor: { title: "Theme Color", description: "Pick the accent color that suits your workflow." },
      interfaceTheme: { title: "Interface Theme", light: "Light", dark: "Dark", system: "Follow System" },
      fontSize: { title: "Font Size", description: "Adjust typography scaling across the app." },
      radius: { title: "Corner Radius", description: "Adjust the roundness of UI components." },
      language: { title: "Language", description: "Switch the interface language." },
    },
    commandPalette: paletteTexts.en,
    language: languageNames,
  },
  zh: {
    settings: {
      tabs: { general: "常规", appearance: "外观", shortcuts: "快捷键", advanced: "高级" },
      advanced: {
        exitConfirm: { title: "不再询问退出确认", description: "退出时不再弹窗提示，即使存在未保存数据。" },
      },
      shortcuts: {
        summaryTitle: "快捷键总览",
        scope: "快捷键仅在 Vantrel 窗口聚焦时生效。",
        resetAll: "恢复全部默认",
        recording: "请按下快捷键...",
        recordingHint: "按下新的组合键，或按 Escape 取消。",
        listTitle: "快捷键列表",
        defaultValue: "默认：",
        record: "录制",
        cancel: "取消",
        reset: "恢复默认",
        loading: "正在加载快捷键...",
        messages: {
          conflict: "该快捷键已被其他操作占用。",
          needsModifier: "字母、数字和空格键需要与 Ctrl、Alt 或 Cmd 组合。",
        },
        actions: shortcutActions.zh,
      },
    },
    appearance: {
      loading: "正在加载偏好设置...",
      themeColor: { title: "主题颜色", description: "选择一个更符合你工作流的强调色。" },
      interfaceTheme: { title: "界面主题", light: "浅色", dark: "深色", system: "跟随系统" },
      fontSize: { title: "字体大小", description: "调整全局的文字尺寸。" },
      radius: { title: "圆角", description: "调整界面组件的圆角大小。" },
      language: { title: "界面语言", description: "切换界面显示语言。" },
    },
    commandPalette: paletteTexts.zh,
    language: languageNames,
  },
  es: {
    settings: {
      tabs: { general: "General", appearance: "Apariencia", shortcuts: "Atajos", advanced: "Avanzado" },
      advanced: {
        exitConfirm: {
          title: "Omitir la confirmación de salida",
          description: "No preguntar antes de salir, aunque haya datos sin guardar.",
        },
      },
      shortcuts: {
        summaryTitle: "Resumen de atajos",
        scope: "Los atajos solo funcionan mientras una ventana de Vantrel tiene el foco.",
        resetAll: "Restablecer todo",
        recording: "Pulsa las teclas...",
        recordingHint: "Pulsa una nueva combinación de teclas, o Escape para cancelar.",
        listTitle: "Asignaciones de atajos",
        defaultValue: "Predeterminado: ",
        record: "Grabar",
        cancel: "Cancelar",
        reset: "Restablecer",
        loading: "Cargando atajos...",
        messages: {
          conflict: "Este atajo ya está en uso.",
          needsModifier: "Las letras, los números y la barra espaciadora necesitan Ctrl, Alt o Cmd.",
        },
        actions: shortcutActions.es,
      },
    },
    appearance: {
      loading: "Cargando preferencias...",
      themeColor: {
        title: "Color del tema",
        description: "Elige el color de acento que mejor se adapte a tu trabajo.",
      },
      interfaceTheme: { title: "Tema de la interfaz", light: "Claro", dark: "Oscuro", system: "Seguir al sistema" },
      fontSize: { title: "Tamaño de fuente", description: "Ajusta la escala del texto en toda la aplicación." },
      radius: { title: "Radio de las esquinas", description: "Ajusta lo redondeados que son los componentes." },
      language: { title: "Idioma", description: "Cambia el idioma de la interfaz." },
    },
    commandPalette: paletteTexts.es,
    language: languageNames,
  },
  fr: {
    settings: {
      tabs: { general: "Général", appearance: "Apparence", shortcuts: "Raccourcis", advanced: "Avancé" },
      advanced: {
        exitConfirm: {
          title: "Ignorer la confirmation de sortie",
          description: "Ne pas demander avant de quitter, même s'il reste des données non enregistrées.",
        },
      },
      shortcuts: {
        summaryTitle: "Aperçu des raccourcis",
        scope: "Les raccourcis ne fonctionnent que lorsqu'une fenêtre Vantrel a le focus.",
        resetAll: "Tout réinitialiser",
        recording: "Appuyez sur les touches...",
        recordingHint: "Appuyez sur une nouvelle combinaison de touches, ou sur Échap pour annuler.",
        listTitle: "Raccourcis attribués",
        defaultValue: "Par défaut : ",
        record: "Enregistrer",
        cancel: "Annuler",
        reset: "Réinitialiser",
        loading: "Chargement des raccourcis...",
        messages: {
          conflict: "Ce raccourci est déjà utilisé.",
          needsModifier: "Les lettres, les chiffres et la barre d'espace demandent Ctrl, Alt ou Cmd.",
        },
        actions: shortcutActions.fr,
      },
    },
    appearance: {
      loading: "Chargement des préférences...",
      themeColor: { title: "Couleur du thème", description: "Choisissez la couleur d'accent adaptée à votre travail." },
      interfaceTheme: { title: "Thème de l'interface", light: "Clair", dark: "Sombre", system: "Suivre le système" },
      fontSize: { title: "Taille du texte", description: "Ajustez l'échelle du texte dans toute l'application." },
      radius: { title: "Arrondi des coins", description: "Ajustez l'arrondi des composants." },
      language: { title: "Langue", description: "Changez la langue de l'interface." },
    },
    commandPalette: paletteTexts.fr,
    language: languageNames,
  },
};

function walk(tree: TranslationTree | undefined, key: string): string | undefined {
  let node: string | TranslationTree | undefined = tree;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string") return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

// The text of a dotted key in a language, else in English, else the key itself.
export function translate(
  language: string,
  key: string,
  table: Record<string, TranslationTree> = translations,
): string {
  return walk(table[language], key) ?? walk(table.en, key) ?? key;
}

export function isLanguage(value: unknown): value is Language {
  return typeof value === "string" && (LANGUAGES as readonly string[]).includes(value);
}
