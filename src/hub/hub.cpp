// hub
