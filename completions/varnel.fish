# fish completion for varnel
# Saved profiles and built-in providers are read from varnel itself each time, so they are current.

function __varnel_profiles
    set -l words (commandline -opc)
    $words[1] profiles 2>/dev/null | string replace -rf '^[* ] ([^\t]+)\t.*$' '$1'
end

function __varnel_providers
    set -l words (commandline -opc)
    $words[1] providers 2>/dev/null | string replace -rf '^([^\t]+)\t.*$' '$1'
end

# True when the word being completed is the Nth after "varnel".
function __varnel_position -a n
    test (count (commandline -opc)) -eq $n
end

# True when the first word after "varnel" is one of the given names.
function __varnel_command
    set -l words (commandline -opc)
    set -q words[2]; and contains -- $words[2] $argv
end

# True when the first word names a profile; with arguments, when the second word is one of them.
function __varnel_profile
    set -l words (commandline -opc)
    set -q words[2]; or return 1
    string match -q -- '-*' $words[2]; and return 1
    contains -- $words[2] run profiles providers config-path relay relay-config doctor models usage; and return 1
    test (count $argv) -eq 0; and return 0
    set -q words[3]; and contains -- $words[3] $argv
end

# Launch options after a profile: right after its name, or after "restart" or other launch options.
function __varnel_profile_launch
    __varnel_profile; or return 1
    set -l words (commandline -opc)
    set -q words[3]; or return 0
    not contains -- $words[3] show status stop config
end

complete -c varnel -f

# First word: a command, a saved profile or a built-in provider.
set -l top '__varnel_position 1'
complete -c varnel -n $top -s h -l help -d 'Print help'
complete -c varnel -n $top -s V -l version -d 'Print version'
complete -c varnel -n $top -a run -d 'Fully explicit launch path'
complete -c varnel -n $top -a profiles -d 'List saved profiles'
complete -c varnel -n $top -a providers -d 'List built-in provider shortcuts'
complete -c varnel -n $top -a config-path -d 'Print varnel config path'
complete -c varnel -n $top -a relay -d 'Manage relay processes directly'
complete -c varnel -n $top -a relay-config -d 'Print a Codex config.toml snippet'
complete -c varnel -n $top -a doctor -d 'Check Codex, the key, the state directory, the relay and the upstream'
complete -c varnel -n $top -a models -d "List the provider's models"
complete -c varnel -n $top -a usage -d "Show requests, tokens, failures and cost from the relays' records"
complete -c varnel -n $top -a '(__varnel_profiles)' -d 'Saved profile'
complete -c varnel -n $top -a '(__varnel_providers)' -d 'Built-in provider'

# Options shared by several commands, each with the commands (or profile words) that take it.
set -l provider_cmds '__varnel_command run doctor models relay-config; or __varnel_profile config'
set -l launch_cmds '__varnel_command run; or __varnel_profile_launch'
set -l launch_config_cmds '__varnel_command run; or __varnel_profile_launch; or __varnel_profile config'
set -l bin_cmds '__varnel_command run doctor models; or __varnel_profile config'
complete -c varnel -n $provider_cmds -l provider -x -a '(__varnel_providers)' -d 'Built-in provider'
complete -c varnel -n $provider_cmds -l upstream -x -d "Provider's OpenAI-compatible /v1 URL"
complete -c varnel -n $provider_cmds -l api-key-env -x -a '(set -xn)' -d 'Variable that holds the API key'
complete -c varnel -n '__varnel_command run doctor models relay-config' -l api-key -x -d 'API key value'
complete -c varnel -n "$launch_config_cmds; or __varnel_command doctor models" -s m -l model -x -d 'Model passed to Codex'
complete -c varnel -n "$bin_cmds" -l codex-bin -r -F -d 'Codex executable'
complete -c varnel -n "$bin_cmds; or __varnel_command relay-config" -l relay-bin -r -F -d 'brellix executable'
complete -c varnel -n "$launch_config_cmds; or __varnel_command doctor models" -l port -x -d 'Relay port'
complete -c varnel -n "$launch_config_cmds; or __varnel_command doctor models" -l relay-url -x -d 'Remote brellix base URL'
complete -c varnel -n $launch_config_cmds -l approval -x -a 'never on-request on-failure untrusted' -d 'Approval policy'
complete -c varnel -n $launch_config_cmds -l sandbox -x -a 'read-only workspace-write danger-full-access' -d 'Sandbox mode'
complete -c varnel -n $launch_cmds -l ask -d 'Leave Codex approval prompts at their default'
complete -c varnel -n $launch_cmds -l no-sandbox -d 'Bypass Codex approvals and sandbox'
complete -c varnel -n $launch_cmds -l no-start-relay -d 'Do not start brellix'
complete -c varnel -n $launch_cmds -l print-codex-command -d 'Print the Codex command and exit'
complete -c varnel -n $launch_config_cmds -l context-window -x -d 'Context window of the model'
complete -c varnel -n $launch_config_cmds -l fallback -x -a '(__varnel_profiles; __varnel_providers)' -d 'Profile or provider a failed request moves to'
complete -c varnel -n $launch_config_cmds -l long-context -x -a '(__varnel_profiles; __varnel_providers)' -d 'Profile or provider that takes long requests'
complete -c varnel -n $launch_config_cmds -l long-context-at -x -d 'Share of the window past which a request goes to --long-context'
complete -c varnel -n '__varnel_command run doctor models usage relay-config profiles providers config-path relay' -s h -l help -d 'Print help'

complete -c varnel -n '__varnel_command doctor models usage' -a '(__varnel_profiles)' -d 'Saved profile'
complete -c varnel -n '__varnel_command models' -l json -d 'Print the list as JSON'
complete -c varnel -n '__varnel_command models' -l refresh -d 'Ask the provider even when the cached list is fresh'
complete -c varnel -n '__varnel_command usage' -l all -d 'Every relay port with records'
complete -c varnel -n '__varnel_command usage' -l by -x -a 'day model session port' -d 'Grouping'
complete -c varnel -n '__varnel_command usage' -l since -x -d 'A date or a span back from now (7d, 24h)'
complete -c varnel -n '__varnel_command usage' -l json -d 'Print the rows as JSON'
complete -c varnel -n '__varnel_command usage' -l chart -d 'Draw a bar a day, as wide as the terminal'
complete -c varnel -n '__varnel_command usage' -l cost -d 'With --chart, bars of the cost instead of the tokens'

complete -c varnel -n '__varnel_command relay; and __varnel_position 2' -a status -d 'Print relay status for a port'
complete -c varnel -n '__varnel_command relay; and __varnel_position 2' -a stop -d 'Stop the managed relay for a port'
complete -c varnel -n '__varnel_command relay; and not __varnel_position 2' -l port -x -d 'Relay port'
complete -c varnel -n '__varnel_command relay; and __fish_seen_subcommand_from status' -l json -d 'Print the state of the port as JSON'

set -l profile_sub '__varnel_profile; and __varnel_position 2'
complete -c varnel -n $profile_sub -a show -d 'Print the saved profile'
complete -c varnel -n $profile_sub -a status -d "Print the profile's relay status"
complete -c varnel -n $profile_sub -a stop -d "Stop the profile's relay"
complete -c varnel -n $profile_sub -a restart -d 'Stop the relay, then launch'
complete -c varnel -n $profile_sub -a config -d 'Create or change the profile'
complete -c varnel -n '__varnel_profile config' -l price-input -x -d 'Price per million input tokens'
complete -c varnel -n '__varnel_profile config' -l price-cached-input -x -d 'Price per million cached input tokens'
complete -c varnel -n '__varnel_profile config' -l price-output -x -d 'Price per million output tokens'
complete -c varnel -n '__varnel_profile config' -l reset -d 'Remove the profile'
complete -c varnel -n '__varnel_profile config' -l show -d 'Print the saved profile'
